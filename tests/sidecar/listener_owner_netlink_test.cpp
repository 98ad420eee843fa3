#include "src/sidecar/listener_owner_netlink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "src/common/unique_fd.h"
#include "tests/sidecar/listener_owner_netlink_fixtures.h"

namespace nimbel::sidecar {
namespace {

using testing::Bytes;
using testing::concat;
using testing::DiagSocket;
using testing::done_message;
using testing::error_message;
using testing::netlink_message;
using testing::socket_message;
using State = ListenerDumpReply::State;

constexpr std::array<unsigned char, 16> v6_any{};
constexpr std::array<unsigned char, 16> v6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// The IPv4-mapped form is ten zero bytes, two 0xff bytes and the four IPv4 bytes. A socket bound
// to such an address is listed as AF_INET6 but takes IPv4 connections, so it has to be found.
constexpr std::array<unsigned char, 16> v6_mapped_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
constexpr std::array<unsigned char, 16> v6_mapped_any{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

// Port 8080, owner 1000 and the listening state stay at the fixture's defaults, which is why the
// expected entries read {inode, 1000}.
DiagSocket v6(std::array<unsigned char, 16> address, std::uint32_t inode) {
    DiagSocket socket;
    socket.family = AF_INET6;
    socket.address = address;
    socket.inode = inode;
    return socket;
}

// Only the first four bytes of the address count for AF_INET; a shorter initializer leaves the
// other twelve zero.
DiagSocket v4(std::array<unsigned char, 16> address, std::uint32_t inode) {
    DiagSocket socket;
    socket.address = address;
    socket.inode = inode;
    return socket;
}

// count must not exceed the size of bytes, as the end iterator would then point past the vector.
Bytes first_bytes(const Bytes& bytes, std::size_t count) { return Bytes(bytes.begin(), bytes.begin() + count); }

TEST(ListenerDumpReply, ReadsTheKernelsAnswerDatagramByDatagram) {
    // other_port, established and unix_family each differ from an accepted listener in one respect
    // that matters, so each row shows a single check at work. nobodys differs only in its owner,
    // which must not keep it out.
    DiagSocket other_port = v4({127, 0, 0, 1}, 3);
    other_port.port = 8081;
    DiagSocket established = v4({127, 0, 0, 1}, 4);
    established.state = TCP_ESTABLISHED;
    DiagSocket nobodys = v4({127, 0, 0, 1}, 5);
    nobodys.uid = 65534;
    DiagSocket unix_family = v4({127, 0, 0, 1}, 6);
    unix_family.family = AF_UNIX;
    DiagSocket interrupted_dump = v4({127, 0, 0, 1}, 9);
    Bytes interrupted = socket_message(interrupted_dump);
    {
        nlmsghdr header;
        // The header is copied out and back because the message is a plain byte vector, not an
        // nlmsghdr object. The flag is the kernel's sign that the sockets changed during the dump,
        // so the list may be inconsistent.
        std::memcpy(&header, interrupted.data(), sizeof header);
        header.nlmsg_flags |= NLM_F_DUMP_INTR;
        std::memcpy(interrupted.data(), &header, sizeof header);
    }
    const Bytes listener = socket_message(v4({127, 0, 0, 1}, 500));
    // A header whose length says less than a header.
    Bytes short_length = done_message();
    // The length is the first field of the header, so on a little-endian machine these four bytes
    // make it 8, less than the 16 bytes of the header itself. A reader that stepped on by 8 would
    // land in the middle of that header.
    short_length[0] = std::byte{8};
    short_length[1] = short_length[2] = short_length[3] = std::byte{0};
    // With the 16-byte header this makes 21 bytes, padded to 24. The listener that follows is
    // found only if the reader steps by the aligned length.
    const unsigned char odd_payload[5] = {1, 2, 3, 4, 5};
    // These serve as payloads of new messages whose own lengths are right. Only the content is too
    // short: 40 bytes for a 72-byte socket entry, 2 bytes for a 4-byte error number.
    const Bytes part_of_a_socket = first_bytes(listener, 40);
    const Bytes part_of_a_number = first_bytes(listener, 2);

    // listeners is what has been gathered when reading stops, so it can be filled even for a
    // refused or malformed reply. error is the positive errno value.
    struct Case {
        const char* name;
        std::vector<Bytes> datagrams;
        State state;
        std::vector<TcpListener> listeners;
        int error = 0;
    };
    // An error message with number 0 is netlink's acknowledgement. It ends the dump as refused
    // although error() is 0, so the state has to be asked, not the number. A result of -EINTR in
    // the closing message is reported as EINTR. The trailing fragment has 12 bytes, too few for a
    // header, and spoils the reply even though a whole listener came before it.
    const std::vector<Case> cases = {
        {"127.0.0.1", {concat({listener, done_message()})}, State::done, {{500, 1000}}},
        {"0.0.0.0", {concat({socket_message(v4({0, 0, 0, 0}, 501)), done_message()})}, State::done, {{501, 1000}}},
        {"[::], dual stack", {concat({socket_message(v6(v6_any, 600)), done_message()})}, State::done, {{600, 1000}}},
        {"[::ffff:127.0.0.1]", {concat({socket_message(v6(v6_mapped_loopback, 601)), done_message()})}, State::done,
         {{601, 1000}}},
        {"[::ffff:0.0.0.0]", {concat({socket_message(v6(v6_mapped_any, 602)), done_message()})}, State::done,
         {{602, 1000}}},
        {"[::1] takes no IPv4", {concat({socket_message(v6(v6_loopback, 603)), done_message()})}, State::done, {}},
        {"127.0.0.2 is another address", {concat({socket_message(v4({127, 0, 0, 2}, 1)), done_message()})},
         State::done, {}},
        {"a LAN address", {concat({socket_message(v4({192, 168, 1, 1}, 2)), done_message()})}, State::done, {}},
        {"another port", {concat({socket_message(other_port), done_message()})}, State::done, {}},
        {"not listening", {concat({socket_message(established), done_message()})}, State::done, {}},
        {"another family", {concat({socket_message(unix_family), done_message()})}, State::done, {}},
        {"each with its owner and inode, 0 too",
         {concat({socket_message(nobodys), socket_message(v4({0, 0, 0, 0}, 0)), done_message()})}, State::done,
         {{5, 65534}, {0, 1000}}},
        {"a dump in several datagrams, in order",
         {concat({socket_message(v4({127, 0, 0, 1}, 10)), socket_message(v6(v6_any, 11))}),
          socket_message(v4({0, 0, 0, 0}, 12)), concat({socket_message(v4({127, 0, 0, 1}, 13)), done_message()})},
         State::done, {{10, 1000}, {11, 1000}, {12, 1000}, {13, 1000}}},
        {"no end yet", {listener}, State::reading, {{500, 1000}}},
        {"an empty dump", {done_message()}, State::done, {}},
        {"the end without the dump's result", {netlink_message(NLMSG_DONE, 7, {})}, State::done, {}},
        {"nothing after the end is read", {concat({done_message(), listener}), listener}, State::done, {}},
        {"refused", {error_message(EPERM)}, State::refused, {}, EPERM},
        {"refused after part of the dump", {listener, error_message(ENOBUFS)}, State::refused, {{500, 1000}}, ENOBUFS},
        {"a dump ended by an error", {concat({listener, done_message(-EINTR)})}, State::refused, {{500, 1000}}, EINTR},
        {"an acknowledgement", {error_message(0)}, State::refused, {}, 0},
        {"another request's messages are passed over",
         {concat({error_message(EPERM, 99), socket_message(v4({127, 0, 0, 1}, 20), 99), listener, done_message()})},
         State::done, {{500, 1000}}},
        {"no-op messages, unaligned, are passed over",
         {concat({netlink_message(NLMSG_NOOP, 7, std::as_bytes(std::span(odd_payload))), listener, done_message()})},
         State::done, {{500, 1000}}},
        {"an empty datagram", {Bytes{}}, State::malformed, {}},
        {"part of a header", {first_bytes(listener, 10)}, State::malformed, {}},
        {"a message longer than its datagram", {first_bytes(listener, listener.size() - 4)}, State::malformed, {}},
        {"a socket message too short for a socket",
         {netlink_message(SOCK_DIAG_BY_FAMILY, 7, part_of_a_socket)}, State::malformed, {}},
        {"an error too short for its number", {netlink_message(NLMSG_ERROR, 7, part_of_a_number)},
         State::malformed, {}},
        {"a length shorter than a header", {concat({short_length, listener})}, State::malformed, {}},
        {"a trailing fragment", {concat({listener, first_bytes(done_message(), 12)})}, State::malformed,
         {{500, 1000}}},
        {"an interrupted dump", {concat({interrupted, done_message()})}, State::malformed, {}},
        {"an unknown message", {netlink_message(NLMSG_OVERRUN, 7, {})}, State::malformed, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 7 is the sequence number the message builders use by default; the rows with 99 stand for
        // an answer to some other request.
        ListenerDumpReply reply(8080, 7);
        State last = State::reading;
        // Datagrams are handed over even after the reply has reached its end, because one row
        // checks that a listener arriving then is ignored.
        for (const Bytes& datagram : c.datagrams) last = reply.take(datagram);
        EXPECT_EQ(last, c.state);
        EXPECT_EQ(reply.state(), c.state);
        EXPECT_EQ(reply.listeners(), c.listeners);
        EXPECT_EQ(reply.error(), c.error);
    }
}

// Both families are asked for; either one failing gives no answer at all.
TEST(DumpedLoopbackListeners, BothFamiliesOrNone) {
    // The sequence number is echoed from the request. Messages with another number would be passed
    // over and the reply would never reach its end.
    const auto answer = [](std::uint8_t family, std::uint32_t sequence) {
        const DiagSocket socket = family == AF_INET ? v4({127, 0, 0, 1}, 40) : v6(v6_any, 60);
        return std::vector<Bytes>{concat({socket_message(socket, sequence), done_message(0, sequence)})};
    };
    // The IPv4 listeners come before the IPv6 ones in the joined list, and the comparison depends
    // on that order.
    EXPECT_EQ(dumped_loopback_listeners(8080, testing::scripted_exchange(answer)),
              (std::vector<TcpListener>{{40, 1000}, {60, 1000}}));

    struct Case {
        const char* name;
        std::uint8_t failing_family;
        std::vector<Bytes> (*failure)(std::uint32_t sequence);
    };
    // An empty vector makes the exchange itself fail. The unending answer holds a listener but no
    // closing message, so the reply stays in the reading state. The truncated one has 30 of 88
    // bytes and is malformed.
    const Case cases[] = {
        {"IPv4 cannot be asked", AF_INET, [](std::uint32_t) { return std::vector<Bytes>{}; }},
        {"IPv6 cannot be asked", AF_INET6, [](std::uint32_t) { return std::vector<Bytes>{}; }},
        {"IPv6 refused", AF_INET6, [](std::uint32_t s) { return std::vector<Bytes>{error_message(EPERM, s)}; }},
        {"IPv4 never ends", AF_INET, [](std::uint32_t s) { return std::vector<Bytes>{socket_message({}, s)}; }},
        {"IPv4 truncated", AF_INET, [](std::uint32_t s) {
             return std::vector<Bytes>{first_bytes(socket_message({}, s), 30)};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto exchange = testing::scripted_exchange([&](std::uint8_t family, std::uint32_t sequence) {
            // The other family still answers with a valid listener. The result must be nullopt all
            // the same, so that a caller cannot take half an answer for the complete list.
            return family == c.failing_family ? c.failure(sequence) : answer(family, sequence);
        });
        EXPECT_EQ(dumped_loopback_listeners(8080, exchange), std::nullopt);
    }
}

// The listeners on `port` as this process's /proc/net tables list them.
std::vector<TcpListener> listeners_in_proc_tables(std::uint16_t port) {
    std::vector<TcpListener> listeners;
    for (const auto& [file, kind] : {std::pair{"/proc/net/tcp", TcpTable::ipv4}, {"/proc/net/tcp6", TcpTable::ipv6}}) {
        // Where a table does not exist, as tcp6 on a machine without IPv6, the stream does not
        // open and the text stays empty.
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        const auto found = loopback_listeners(text.str(), kind, port);
        listeners.insert(listeners.end(), found.begin(), found.end());
    }
    return listeners;
}

// This shows only that the socket can be opened. Whether the kernel serves the dump is asserted
// separately in the test.
bool netlink_socket_available() {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    return fd.valid();
}

// A socket of this process bound to `address` (AF_INET or AF_INET6) on a
// port the kernel picks; none when the family is not there.
struct BoundSocket {
    // Owns the socket: resetting it closes the socket and so ends the listening. The port below is
    // in host byte order.
    UniqueFd fd;
    std::uint16_t port = 0;
};

// On each failure the early return destroys bound, which closes the socket, so no descriptor is
// left behind.
std::optional<BoundSocket> bind_socket(int family, const char* address) {
    BoundSocket bound{UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    if (!bound.fd) return std::nullopt;
    // Large enough for either family. Being zeroed, it leaves the port at 0, which asks the kernel
    // to pick a free one; getsockname() reads the choice back below.
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        if (::inet_pton(AF_INET, address, &a->sin_addr) != 1) return std::nullopt;
        length = sizeof *a;
    } else {
        // Switched off explicitly and before bind(), because the default is a system setting. With
        // IPv6 only, "::" would not take IPv4 connections and the mapped address could not be
        // bound.
        const int dual = 0;
        ::setsockopt(bound.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &dual, sizeof dual);
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, address, &a->sin6_addr) != 1) return std::nullopt;
        length = sizeof *a;
    }
    if (::bind(bound.fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return std::nullopt;
    if (::getsockname(bound.fd.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    bound.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return bound;
}

// The kernel's own answer, for listeners of this process: the inode and
// owner that /proc lists, and nothing before listen() or after close().
TEST(SockDiagExchange, TheKernelReportsThisProcesssListeners) {
    if (!netlink_socket_available()) GTEST_SKIP() << "no NETLINK_SOCK_DIAG socket here";
    struct Case {
        int family;
        const char* address;
        bool reachable;
    };
    const Case cases[] = {
        {AF_INET, "127.0.0.1", true},
        {AF_INET, "0.0.0.0", true},
        {AF_INET6, "::", true},
        {AF_INET6, "::ffff:127.0.0.1", true},
        {AF_INET6, "::1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto bound = bind_socket(c.family, c.address);
        // Only IPv6 may be missing. A failure to bind an IPv4 address goes on to the assertion and
        // fails the test.
        if (!bound && c.family == AF_INET6) continue;  // no IPv6 on this machine
        ASSERT_TRUE(bound);
        struct stat socket_file;
        // For a socket, fstat() gives the same inode number that the diagnostics and the /proc
        // tables show, so it identifies the entry.
        ASSERT_EQ(::fstat(bound->fd.get(), &socket_file), 0);
        // Only this socket's entries: another process on the machine may
        // listen on the same port at another address meanwhile.
        const auto ours = [&](const std::optional<std::vector<TcpListener>>& listeners) {
            std::vector<TcpListener> kept;
            // A missing answer turns into an empty list here, which is why dumped is asserted
            // below before its entries are compared.
            if (listeners) {
                for (const auto& l : *listeners)
                    if (l.inode == socket_file.st_ino) kept.push_back(l);
            }
            return kept;
        };
        // bind() alone reserves the port but does not make the socket a listener, so it must not
        // be reported yet.
        EXPECT_EQ(ours(dumped_loopback_listeners(bound->port)), std::vector<TcpListener>{}) << "bound, not listening";
        ASSERT_EQ(::listen(bound->fd.get(), 4), 0);

        const std::vector<TcpListener> expected =
            c.reachable ? std::vector<TcpListener>{{socket_file.st_ino, ::geteuid()}} : std::vector<TcpListener>{};
        const auto dumped = dumped_loopback_listeners(bound->port);
        ASSERT_TRUE(dumped) << "the kernel refused the dump";
        EXPECT_EQ(ours(dumped), expected);
        // The tables are read by a separate parser, so this checks that both ways of finding the
        // owner agree, including the case where neither reports the socket.
        EXPECT_EQ(ours(dumped), ours(listeners_in_proc_tables(bound->port)));

        const std::uint16_t port = bound->port;
        bound->fd.reset();
        EXPECT_EQ(ours(dumped_loopback_listeners(port)), std::vector<TcpListener>{}) << "closed";
    }
}

// A request the kernel cannot serve comes back refused through the real
// socket, not as an empty dump.
TEST(SockDiagExchange, TheKernelsRefusal) {
    if (!netlink_socket_available()) GTEST_SKIP() << "no NETLINK_SOCK_DIAG socket here";
    // The value still fits the one-byte family field of the request, so it reaches the kernel
    // unchanged.
    constexpr sa_family_t no_family = 250;  // beyond every address family
    ListenerDumpReply reply(8080, 3);
    // The exchange counts as successful because an answer arrived; the refusal is found in the
    // reply. Request and reply both use sequence number 3, otherwise the error message would be
    // passed over.
    ASSERT_TRUE(sock_diag_exchange(listener_dump_request(no_family, 8080, 3), reply));
    EXPECT_EQ(reply.state(), State::refused);
    EXPECT_NE(reply.error(), 0);
}

}  // namespace
}  // namespace nimbel::sidecar
