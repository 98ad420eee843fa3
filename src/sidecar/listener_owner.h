#pragma once

// Who holds the socket that answers a TCP connection to 127.0.0.1 on a port:
// the listening sockets as the kernel's socket diagnostics report them
// (listener_owner_netlink.h), or where those cannot be asked for, as its
// socket tables under /proc list them; and the processes' descriptor lists
// under /proc. The parsers take the files' text, so that they can be tried on
// fixture text; `port_held_by_group` puts them together on a /proc tree.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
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

// True when a socket of `family` (AF_INET or AF_INET6) bound to `address`
// (its bytes in network order: 4 or 16 of them) takes a connection to
// 127.0.0.1: bound to 127.0.0.1 or 0.0.0.0, or to ::ffff:127.0.0.1,
// ::ffff:0.0.0.0 or :: (where a dual-stack socket takes IPv4 connections
// too). False for any other family or length.
bool reaches_ipv4_loopback(sa_family_t family, std::span<const unsigned char> address);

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

class ListenerDumpReply;

// Sends one request for a dump of listening sockets to the kernel's socket
// diagnostics and hands `reply` the answer's datagrams until it has read the
// whole answer. False when that cannot be done: no such socket, the request
// not sent, or a datagram not there to be read without waiting.
using DiagExchange = std::function<bool(std::span<const std::byte> request, ListenerDumpReply& reply)>;

// The exchange over a NETLINK_SOCK_DIAG socket of this process's network
// namespace, opened for the one request.
bool sock_diag_exchange(std::span<const std::byte> request, ListenerDumpReply& reply);

// The listening sockets a connection to 127.0.0.1:`port` may reach, of both
// families: as a dump through `exchange` reports them, or when it fails or
// the kernel refuses it, as read from the tables `proc`/net/tcp and tcp6.
// None when neither can be had.
std::optional<std::vector<TcpListener>> reachable_listeners(std::uint16_t port, const std::filesystem::path& proc,
                                                            const DiagExchange& exchange);

// True when a socket listens where a connection to 127.0.0.1:`port` may go
// and every such socket is owned by `user` and open in a process of process
// group `group` (a process whose descriptors cannot be listed holds none as
// far as this knows). False for a group id below 1, for a port nobody
// listens on, and whenever one of those sockets belongs to someone else: a
// connection might reach that one. The group's leader is looked at first;
// the other processes only when it does not hold them all. The sockets are
// those of `reachable_listeners`.
bool port_held_by_group(std::uint16_t port, pid_t group, std::uint32_t user,
                        const std::filesystem::path& proc = "/proc",
                        const DiagExchange& exchange = sock_diag_exchange);

// The same check, with what it found when the group does not hold the port:
// no listener at all, one of another account, or one outside the group (with
// the pid of a process that holds it, where one can be seen).
struct ListenerCheck {
    enum class Kind { held, none, other_account, outside_group };
    Kind kind = Kind::none;
    pid_t pid = 0;           // outside_group: a holder, 0 when none is seen
    std::uint32_t uid = 0;   // other_account
};
ListenerCheck check_port_listener(std::uint16_t port, pid_t group, std::uint32_t user,
                                  const std::filesystem::path& proc = "/proc",
                                  const DiagExchange& exchange = sock_diag_exchange);

// Why the port was refused, for a line: "no listener of the group on
// 127.0.0.1:PORT", "a socket of pid N outside its group", "a socket outside
// its group", "a socket of another account (uid N)"; empty when held.
std::string listener_refusal(const ListenerCheck& check, std::uint16_t port);

}  // namespace nimbel::sidecar
