#pragma once

// Who holds the socket that answers a TCP connection to 127.0.0.1 on a port:
// read from the kernel's socket tables and the processes' descriptor lists
// under /proc. The parsers take the files' text, so that they can be tried on
// fixture text; `port_held_by_group` puts them together on a /proc tree.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace nimbel::sidecar {

// Which table a text comes from: /proc/net/tcp or /proc/net/tcp6.
enum class TcpTable { ipv4, ipv6 };

// A listening socket: its inode and the user who owns it.
struct TcpListener {
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;
    bool operator==(const TcpListener&) const = default;
};

// The listening sockets (state 0A) in `table` that a connection to
// 127.0.0.1:`port` may reach: bound to 127.0.0.1 or 0.0.0.0 (ipv4), or to
// ::ffff:127.0.0.1, ::ffff:0.0.0.0 or :: (ipv6, where a dual-stack socket
// takes IPv4 connections too). Addresses are read in this machine's byte
// order, as the kernel writes them. Rows that cannot be read are skipped; a
// listener whose inode is 0 is reported with inode 0.
std::vector<TcpListener> loopback_listeners(std::string_view table, TcpTable kind, std::uint16_t port);

// The process group in the text of /proc/<pid>/stat (the fifth field, after
// the command name in parentheses, which may itself hold spaces and
// parentheses). None when the text is not of that form.
std::optional<pid_t> process_group_in_stat(std::string_view stat);

// The inode named by a descriptor link's text "socket:[N]"; none for any
// other link.
std::optional<std::uint64_t> socket_inode_in_link(std::string_view link);

// True when a socket listens where a connection to 127.0.0.1:`port` may go
// and every such socket is owned by `user` and open in a process of process
// group `group` (a process whose descriptors cannot be listed holds none as
// far as this knows). False for a group id below 1, for a port nobody
// listens on, and whenever one of those sockets belongs to someone else: a
// connection might reach that one. The group's leader is looked at first;
// the other processes only when it does not hold them all.
bool port_held_by_group(std::uint16_t port, pid_t group, std::uint32_t user,
                        const std::filesystem::path& proc = "/proc");

}  // namespace nimbel::sidecar
