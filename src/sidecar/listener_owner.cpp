#include "src/sidecar/listener_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "src/common/unique_fd.h"
#include "src/sidecar/listener_owner_netlink.h"

namespace nimbel::sidecar {
namespace {

constexpr std::string_view tcp_listen_state = "0A";

// Digits only (from_chars takes no sign for an unsigned type), at most 20.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
    if (text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The fields of one line, split at runs of blanks.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const std::size_t begin = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
        // Trailing blanks leave begin at the end of the line; without this test they would add an
        // empty field. The views point into the caller's text and must not outlive it.
        if (at > begin) fields.push_back(line.substr(begin, at - begin));
    }
    return fields;
}

// The kernel prints an address as 32-bit words in hex, each the word's value
// as held in memory: copying the values back gives the address's bytes.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> address_bytes(std::string_view hex) {
    static_assert(N % 4 == 0);
    // The exact length makes each eight-digit substr below valid and keeps every word within 32
    // bits.
    if (hex.size() != N * 2) return std::nullopt;
    std::array<unsigned char, N> bytes{};
    for (std::size_t word = 0; word < N / 4; ++word) {
        const auto value = parse_unsigned(hex.substr(word * 8, 8), 16);
        if (!value) return std::nullopt;
        const auto word_value = static_cast<std::uint32_t>(*value);
        // On a little-endian machine "0100007F" is the value 0x0100007F, whose bytes in memory are
        // 7F 00 00 01, that is 127.0.0.1.
        std::memcpy(bytes.data() + word * 4, &word_value, 4);
    }
    return bytes;
}

// The address of a table's row, as bytes.
bool row_reaches_ipv4_loopback(std::string_view hex, TcpTable kind) {
    if (kind == TcpTable::ipv4) {
        const auto bytes = address_bytes<4>(hex);
        return bytes && reaches_ipv4_loopback(AF_INET, *bytes);
    }
    const auto bytes = address_bytes<16>(hex);
    return bytes && reaches_ipv4_loopback(AF_INET6, *bytes);
}

// The whole text of a (/proc) file, up to `limit` bytes; none when it cannot
// be read or is longer.
std::optional<std::string> read_text(const std::filesystem::path& file, std::size_t limit) {
    // O_NOFOLLOW refuses a link only as the last component, so proc/net, itself a link in /proc,
    // can still be passed through.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        // Files under /proc report no useful size, so the limit is checked against what has been
        // read, before each append. A text of exactly the limit still passes.
        if (text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

bool all_digits(std::string_view name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// Removes from `wanted` every socket inode that process `pid` has open.
void strike_open_sockets(const std::filesystem::path& proc, const char* pid, std::vector<std::uint64_t>& wanted) {
    const std::filesystem::path fd_dir = proc / pid / "fd";
    Dir dir(::opendir(fd_dir.c_str()));
    // The process may have ended or may not let us list it. Its sockets then stay in the list as
    // unaccounted for.
    if (!dir) return;
    const int dir_fd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!all_digits(entry->d_name)) continue;
        char link[64];
        const ssize_t n = ::readlinkat(dir_fd, entry->d_name, link, sizeof link);
        // readlinkat adds no terminator and cuts silently, so a full buffer may hold a cut link. A
        // socket link needs at most 29 characters: 8 for the head, 20 digits and the bracket.
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) continue;
        const auto inode = socket_inode_in_link(std::string_view(link, static_cast<std::size_t>(n)));
        if (!inode) continue;
        // Takes out every copy of the inode, so a listener reported twice needs to be found just
        // once.
        wanted.erase(std::remove(wanted.begin(), wanted.end(), *inode), wanted.end());
        if (wanted.empty()) return;
    }
}

std::optional<std::vector<TcpListener>> table_listeners(std::uint16_t port, const std::filesystem::path& proc) {
    // The tables list every socket of this network namespace; a busy machine
    // has some thousands.
    constexpr std::size_t table_limit = 64 * 1024 * 1024;
    const auto v4 = read_text(proc / "net" / "tcp", table_limit);
    // None means the table could not be read, which differs from an empty list, where it was read
    // and nobody listens.
    if (!v4) return std::nullopt;
    std::vector<TcpListener> listeners = loopback_listeners(*v4, TcpTable::ipv4, port);
    // Without IPv6 there is no such table, and no listener in it.
    if (const auto v6 = read_text(proc / "net" / "tcp6", table_limit)) {
        const auto more = loopback_listeners(*v6, TcpTable::ipv6, port);
        listeners.insert(listeners.end(), more.begin(), more.end());
    }
    return listeners;
}

}  // namespace

bool reaches_ipv4_loopback(sa_family_t family, std::span<const unsigned char> address) {
    const auto is = [&](std::initializer_list<unsigned char> bytes) {
        // The four-iterator form of equal also compares lengths, so an address of the wrong size
        // matches no pattern and is never read past its end.
        return std::equal(address.begin(), address.end(), bytes.begin(), bytes.end());
    };
    if (family == AF_INET) return is({127, 0, 0, 1}) || is({0, 0, 0, 0});
    if (family == AF_INET6) {
        return is({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) ||
               is({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}) ||
               is({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0});
    }
    return false;
}

std::vector<TcpListener> loopback_listeners(std::string_view table, TcpTable kind, std::uint16_t port) {
    std::vector<TcpListener> listeners;
    bool header = true;
    while (!table.empty()) {
        const std::size_t end = table.find('\n');
        const std::string_view line = table.substr(0, end);
        // A last line without a line feed is still parsed: substr with npos takes all that is
        // left, and the table then becomes empty to end the loop.
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        if (header) {  // "sl local_address rem_address st ..."
            header = false;
            continue;
        }
        // sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when,
        // retrnsmt, uid, timeout, inode, ...
        const auto fields = fields_of(line);
        // Ten fields are needed because the inode is at index 9.
        if (fields.size() < 10 || fields[3] != tcp_listen_state) continue;
        const std::string_view local = fields[1];
        const std::size_t colon = local.find(':');
        if (colon == std::string_view::npos) continue;
        // The port is printed as a plain hex number, unlike the address: in "0100007F:1F90" it is
        // 0x1F90, or 8080.
        const auto local_port = parse_unsigned(local.substr(colon + 1), 16);
        if (!local_port || *local_port != port) continue;
        const std::string_view address = local.substr(0, colon);
        if (!row_reaches_ipv4_loopback(address, kind)) continue;
        const auto uid = parse_unsigned(fields[7], 10);
        const auto inode = parse_unsigned(fields[9], 10);
        if (!uid || *uid > 0xffffffffu || !inode) continue;
        listeners.push_back(TcpListener{*inode, static_cast<std::uint32_t>(*uid)});
    }
    return listeners;
}

std::optional<pid_t> process_group_in_stat(std::string_view stat) {
    // "pid (comm) state ppid pgrp ...": the command ends at the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos || stat.find('(') > close) return std::nullopt;
    const auto fields = fields_of(stat.substr(close + 1));
    if (fields.size() < 3) return std::nullopt;
    const auto group = parse_unsigned(fields[2], 10);
    // The bound keeps the cast to a signed 32-bit pid_t from changing the value. A negative group
    // has already failed to parse.
    if (!group || *group > 0x7fffffff) return std::nullopt;
    return static_cast<pid_t>(*group);
}

std::optional<std::uint64_t> socket_inode_in_link(std::string_view link) {
    constexpr std::string_view head = "socket:[";
    // The length test asks for at least one character between the brackets, and also keeps the
    // subtraction below from going under zero.
    if (link.size() <= head.size() + 1 || link.substr(0, head.size()) != head || link.back() != ']') {
        return std::nullopt;
    }
    return parse_unsigned(link.substr(head.size(), link.size() - head.size() - 1), 10);
}

std::optional<std::vector<TcpListener>> reachable_listeners(std::uint16_t port, const std::filesystem::path& proc,
                                                            const DiagExchange& exchange) {
    // The dump holds the listeners only, where the tables hold every socket.
    if (auto dumped = dumped_loopback_listeners(port, exchange)) return dumped;
    return table_listeners(port, proc);
}

ListenerCheck check_port_listener(std::uint16_t port, pid_t group, std::uint32_t user,
                                  const std::filesystem::path& proc, const DiagExchange& exchange) {
    using Kind = ListenerCheck::Kind;
    if (group < 1 || port == 0) return {Kind::none};
    const auto listeners = reachable_listeners(port, proc, exchange);
    if (!listeners || listeners->empty()) return {Kind::none};
    std::vector<std::uint64_t> wanted;
    for (const TcpListener& listener : *listeners) {
        // Another user's, or one that no descriptor holds: not the server's.
        if (listener.uid != user) return {Kind::other_account, 0, listener.uid};
        if (listener.inode == 0) return {Kind::outside_group};
        wanted.push_back(listener.inode);
    }

    const auto group_of = [&](const char* pid) -> std::optional<pid_t> {
        const auto stat = read_text(proc / pid / "stat", 4096);
        if (!stat) return std::nullopt;
        return process_group_in_stat(*stat);
    };
    // The leader, whose pid is the group's id, usually holds them.
    const std::string leader = std::to_string(group);
    if (group_of(leader.c_str()) == group) {
        strike_open_sockets(proc, leader.c_str(), wanted);
        if (wanted.empty()) return {Kind::held};
    }
    {
        Dir dir(::opendir(proc.c_str()));
        if (!dir) return {Kind::outside_group};
        while (const dirent* entry = ::readdir(dir.get())) {
            if (!all_digits(entry->d_name) || leader == entry->d_name || group_of(entry->d_name) != group) continue;
            strike_open_sockets(proc, entry->d_name, wanted);
            if (wanted.empty()) return {Kind::held};
        }
    }
    // Who holds what is left, for the reason given: only looked for once the
    // group is known not to hold it.
    Dir dir(::opendir(proc.c_str()));
    while (dir) {
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;
        if (!all_digits(entry->d_name) || group_of(entry->d_name) == group) continue;
        std::vector<std::uint64_t> left = wanted;
        strike_open_sockets(proc, entry->d_name, left);
        if (left.size() < wanted.size()) {
            return {Kind::outside_group, static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10))};
        }
    }
    return {Kind::outside_group};
}

bool port_held_by_group(std::uint16_t port, pid_t group, std::uint32_t user, const std::filesystem::path& proc,
                        const DiagExchange& exchange) {
    return check_port_listener(port, group, user, proc, exchange).kind == ListenerCheck::Kind::held;
}

std::string listener_refusal(const ListenerCheck& check, std::uint16_t port) {
    using Kind = ListenerCheck::Kind;
    switch (check.kind) {
        case Kind::held: return {};
        case Kind::none: return "no listener of the group on 127.0.0.1:" + std::to_string(port);
        case Kind::other_account: return "a socket of another account (uid " + std::to_string(check.uid) + ")";
        case Kind::outside_group:
            if (check.pid > 0) return "a socket of pid " + std::to_string(check.pid) + " outside its group";
            return "a socket outside its group";
    }
    return {};
}

}  // namespace nimbel::sidecar
