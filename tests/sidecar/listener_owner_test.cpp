#include "src/sidecar/listener_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/common/unique_fd.h"
#include "tests/sidecar/listener_owner_netlink_fixtures.h"
#include "tests/sidecar/test_support.h"

namespace nimbel::sidecar {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Rows as the kernel writes them on a little-endian machine (x86-64):
// 127.0.0.1 is 0100007F, port 8080 is 1F90.
const std::string tcp_header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Builds one IPv4 row. The local address and port are hex text, the state is the kernel's hex code
// (0A is listening), and the uid defaults to 1000, the owner that the fixture cases of
// port_held_by_group ask for.
std::string tcp_row(const std::string& local, const std::string& state, const std::string& inode,
                    const std::string& uid = "1000") {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " + uid +
           "        0 " + inode + " 1 0000000000000000 100 0 0 10 0\n";
}

// The first line of a table is dropped unread, so rows need a header in front of them or the first
// row is lost.
const std::string tcp6_header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// Same as tcp_row, but a well-formed local address has 32 hex digits and the uid is fixed at 1000.
std::string tcp6_row(const std::string& local, const std::string& state, const std::string& inode) {
    return "   0: " + local + " 00000000000000000000000000000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000  1000        0 " + inode + " 1 0000000000000000 100 0 0 10 0\n";
}

// Keeps table order and duplicates but drops the uid, so a case that uses it says nothing about
// owners.
std::vector<std::uint64_t> inodes(const std::vector<TcpListener>& listeners) {
    std::vector<std::uint64_t> found;
    for (const auto& listener : listeners) found.push_back(listener.inode);
    return found;
}

TEST(LoopbackListeners, RowsThatA127ConnectionMayReach) {
    struct Case {
        const char* name;
        TcpTable kind;
        std::string row;
        // Empty means the row is skipped, either because it does not match or because it cannot be
        // parsed.
        std::vector<std::uint64_t> expected;
    };
    // Inode 0 is reported as a listener instead of being dropped. That lets port_held_by_group see
    // a listener it cannot attribute and answer no. Malformed rows, by contrast, yield nothing: a
    // bad uid or inode discards the row even when its address, port and state all match.
    const std::vector<Case> cases = {
        {"127.0.0.1, listening", TcpTable::ipv4, tcp_row("0100007F:1F90", "0A", "4242"), {4242}},
        {"0.0.0.0, listening", TcpTable::ipv4, tcp_row("00000000:1F90", "0A", "77"), {77}},
        {"lower-case hex", TcpTable::ipv4, tcp_row("0100007f:1f90", "0A", "78"), {78}},
        {"127.0.0.2 is another address", TcpTable::ipv4, tcp_row("0200007F:1F90", "0A", "1"), {}},
        {"a LAN address", TcpTable::ipv4, tcp_row("0101A8C0:1F90", "0A", "2"), {}},
        {"another port", TcpTable::ipv4, tcp_row("0100007F:1F91", "0A", "3"), {}},
        {"established, not listening", TcpTable::ipv4, tcp_row("0100007F:1F90", "01", "4"), {}},
        {"bound, closed", TcpTable::ipv4, tcp_row("0100007F:1F90", "07", "5"), {}},
        {"listener without an inode", TcpTable::ipv4, tcp_row("0100007F:1F90", "0A", "0"), {0}},
        {"[::], dual stack", TcpTable::ipv6, tcp6_row("00000000000000000000000000000000:1F90", "0A", "600"), {600}},
        {"[::ffff:127.0.0.1]", TcpTable::ipv6, tcp6_row("0000000000000000FFFF00000100007F:1F90", "0A", "601"),
         {601}},
        {"[::ffff:0.0.0.0]", TcpTable::ipv6, tcp6_row("0000000000000000FFFF000000000000:1F90", "0A", "602"),
         {602}},
        {"[::1] takes no IPv4", TcpTable::ipv6, tcp6_row("00000000000000000000000001000000:1F90", "0A", "603"), {}},
        {"an IPv6 row read as IPv4", TcpTable::ipv4,
         tcp_row("00000000000000000000000000000000:1F90", "0A", "604"), {}},
        {"an IPv4 row read as IPv6", TcpTable::ipv6, tcp6_row("0100007F:1F90", "0A", "605"), {}},
        {"a short row", TcpTable::ipv4, "   0: 0100007F:1F90 00000000:0000 0A\n", {}},
        {"no colon", TcpTable::ipv4, tcp_row("0100007F1F90", "0A", "6"), {}},
        {"a port that is no hex", TcpTable::ipv4, tcp_row("0100007F:1G90", "0A", "7"), {}},
        {"an inode that is no number", TcpTable::ipv4, tcp_row("0100007F:1F90", "0A", "12x"), {}},
        {"a uid that is no number", TcpTable::ipv4, tcp_row("0100007F:1F90", "0A", "9", "10x0"), {}},
        {"an address that is no hex", TcpTable::ipv4, tcp_row("0100007Z:1F90", "0A", "8"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string header = c.kind == TcpTable::ipv4 ? tcp_header : tcp6_header;
        EXPECT_EQ(inodes(loopback_listeners(header + c.row, c.kind, 8080)), c.expected);
    }
}

TEST(LoopbackListeners, EveryMatchingRowIsReportedAndTheHeaderIsNoRow) {
    // Inode 11 is established and 13 is on port 0050, which is 80 in decimal, so neither counts
    // for 8080. The garbage line and the blank line must not end the scan, or 14 would be missing.
    const std::string table = tcp_header + tcp_row("0100007F:1F90", "0A", "10") +
                              tcp_row("0100007F:1F90", "01", "11") + tcp_row("00000000:1F90", "0A", "12") +
                              tcp_row("0100007F:0050", "0A", "13") + "garbage\n\n" +
                              tcp_row("0100007F:1F90", "0A", "14");  // SO_REUSEPORT: a second listener
    // Results come in table order, so a plain vector comparison is enough.
    EXPECT_EQ(inodes(loopback_listeners(table, TcpTable::ipv4, 8080)), (std::vector<std::uint64_t>{10, 12, 14}));
    EXPECT_EQ(inodes(loopback_listeners(table, TcpTable::ipv4, 80)), (std::vector<std::uint64_t>{13}));
    // A first line that looks like a row is still the header.
    EXPECT_EQ(loopback_listeners(tcp_row("0100007F:1F90", "0A", "15"), TcpTable::ipv4, 8080),
              std::vector<TcpListener>{});
    EXPECT_EQ(loopback_listeners("", TcpTable::ipv4, 8080), std::vector<TcpListener>{});
    // Each with its owner.
    EXPECT_EQ(loopback_listeners(tcp_header + tcp_row("0100007F:1F90", "0A", "16", "65534") +
                                     tcp_row("00000000:1F90", "0A", "17", "0"),
                                 TcpTable::ipv4, 8080),
              (std::vector<TcpListener>{{16, 65534}, {17, 0}}));
}

// A command name may itself hold blanks and parentheses, so the fields are counted from the last
// closing parenthesis: state, parent, then group. In "77 (x) S 1 2) S 9 555 9 0" that leaves "S 9
// 555", hence 555; counting from the first one would land on "2)".
TEST(ProcessStat, ProcessGroupAfterTheCommandName) {
    struct Case {
        const char* name;
        std::string stat;
        // Group 0 is a valid result, as for kernel threads, and differs from nullopt, which means
        // the line could not be read. Refusing 0 as a group to ask about is left to
        // port_held_by_group.
        std::optional<pid_t> group;
    };
    // 4294967296 is 2^32: cut down to a 32-bit pid_t it would turn into 0, so a group out of range
    // has to be rejected, not truncated.
    const std::vector<Case> cases = {
        {"plain", "1234 (php) S 1000 1234 1000 34816 1234 4194560 ...", 1234},
        {"command with blanks and parentheses", "77 (a (b) ) c) R 1 4321 4321 0 -1 0", 4321},
        {"command that looks like fields", "77 (x) S 1 2) S 9 555 9 0", 555},
        {"zombie", "88 (sh) Z 1 88 88 0 -1", 88},
        {"kernel thread", "2 (kthreadd) S 0 0 0 0 -1", 0},
        {"no parentheses", "1234 php S 1000 1234", std::nullopt},
        {"too few fields", "1234 (php) S 1000", std::nullopt},
        {"group is no number", "1234 (php) S 1000 12a4 1", std::nullopt},
        {"negative group", "1234 (php) S 1000 -5 1", std::nullopt},
        {"group past pid_t", "1234 (php) S 1000 4294967296 1", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(process_group_in_stat(c.stat), c.group);
    }
}

// The whole link text must have the form socket:[digits]. A path such as /tmp/socket:[123] names
// an ordinary file and must not pass for a socket.
TEST(DescriptorLink, SocketInode) {
    struct Case {
        std::string link;
        std::optional<std::uint64_t> inode;
    };
    // 18446744073709551615 is the largest 64-bit value and still parses; one more overflows and
    // gives nullopt instead of wrapping round to 0.
    const std::vector<Case> cases = {
        {"socket:[123456]", 123456},
        {"socket:[0]", 0},
        {"socket:[18446744073709551615]", 18446744073709551615ULL},
        {"socket:[18446744073709551616]", std::nullopt},
        {"socket:[]", std::nullopt},
        {"socket:[12", std::nullopt},
        {"socket:[1a]", std::nullopt},
        {"pipe:[123456]", std::nullopt},
        {"anon_inode:[eventpoll]", std::nullopt},
        {"/tmp/socket:[123]", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(socket_inode_in_link(c.link), c.inode) << c.link;
    }
}

// No socket diagnostics: the listeners are those of the /proc tree's tables.
const DiagExchange no_netlink = [](std::span<const std::byte>, ListenerDumpReply&) { return false; };

// A /proc tree of fixture text: the two tables, and processes with a stat
// file and descriptor links.
class FakeProc {
public:
    FakeProc() { fs::create_directories(dir_ / "net"); }

    // Without tcp6 rows the tcp6 file is not created at all, which is a different case from a
    // table holding only its header. The tcp file is written each time, even when it has no rows.
    void tables(const std::string& tcp_rows, const std::optional<std::string>& tcp6_rows) {
        write_file(dir_ / "net" / "tcp", tcp_header + tcp_rows);
        if (tcp6_rows) write_file(dir_ / "net" / "tcp6", tcp6_header + *tcp6_rows);
    }

    // The pid and the group are separate, so a process can be its group's leader (both equal) or a
    // plain member. Use a pid once per tree: if two calls both gave links, the second would throw
    // on creating fd/3, which exists already.
    void process(int pid, int group, const std::vector<std::string>& links) {
        const fs::path base = dir_ / std::to_string(pid);
        fs::create_directories(base / "fd");
        write_file(base / "stat", std::to_string(pid) + " (fixture) S 1 " + std::to_string(group) + " 1 0 -1 0\n");
        for (std::size_t i = 0; i < links.size(); ++i) {
            // Only the link's text matters, so targets like socket:[500] may dangle. Numbers start
            // at 3, after the three standard streams.
            fs::create_symlink(links[i], base / "fd" / std::to_string(i + 3));
        }
    }

    const fs::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
};

// Holding one listener is not enough. A connection to the port might reach any of the matching
// ones, so a single listener outside the group, without an inode or with another owner turns the
// answer to false, and so does having no listener at all.
TEST(PortHeldByGroup, OnlyWhenEveryReachableListenerIsOpenInTheGroup) {
    const std::string ours = tcp_row("0100007F:1F90", "0A", "500");
    struct Case {
        const char* name;
        std::string tcp;
        // nullopt leaves the tcp6 table out of the tree.
        std::optional<std::string> tcp6;
        pid_t group;
        bool held;
    };
    // Take the foreign dual-stack case: the listeners are 500 and 900. Process 4003 of group 4000
    // has 500 open, but 900 is open only in 4100, so the answer is false. With the foreign
    // listener on ::1 the row is filtered out before holders are looked up, leaving 500 alone and
    // the answer true.
    const std::vector<Case> cases = {
        {"the group's listener", ours, std::nullopt, 4000, true},
        {"asked about another group", ours, std::nullopt, 4100, false},
        {"held by a process of another group", tcp_row("0100007F:1F90", "0A", "900"), std::nullopt, 4000, false},
        {"an inode nobody holds", tcp_row("0100007F:1F90", "0A", "901"), std::nullopt, 4000, false},
        {"nobody listens on the port", tcp_row("0100007F:0050", "0A", "500"), std::nullopt, 4000, false},
        {"ours and a foreign dual-stack one", ours, tcp6_row("00000000000000000000000000000000:1F90", "0A", "900"),
         4000, false},
        {"ours and a foreign one on 0.0.0.0", ours + tcp_row("00000000:1F90", "0A", "900"), std::nullopt, 4000,
         false},
        {"ours on both tables", ours, tcp6_row("00000000000000000000000000000000:1F90", "0A", "501"), 4000, true},
        {"only a dual-stack one of ours", "", tcp6_row("00000000000000000000000000000000:1F90", "0A", "501"), 4000,
         true},
        {"a foreign one on [::1] does not count", ours,
         tcp6_row("00000000000000000000000001000000:1F90", "0A", "900"), 4000, true},
        {"a listener without an inode", ours + tcp_row("0100007F:1F90", "0A", "0"), std::nullopt, 4000, false},
        {"the group's, but owned by another user", tcp_row("0100007F:1F90", "0A", "500", "65534"), std::nullopt,
         4000, false},
        {"group 0", ours, std::nullopt, 0, false},
        {"group -1", ours, std::nullopt, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProc proc;
        proc.tables(c.tcp, c.tcp6);
        // The server's group: a leader holding a pipe and a worker holding
        // the sockets; beside it a process of another group.
        proc.process(4000, 4000, {"pipe:[7]", "/dev/null"});
        // Inode 12 is in neither table; a member may have other sockets open without affecting the
        // result.
        proc.process(4003, 4000, {"socket:[12]", "socket:[500]", "socket:[501]"});
        proc.process(4100, 4100, {"socket:[900]"});
        // The 1000 is the uid the listeners must belong to. It equals the row builders' default,
        // so only the case with 65534 fails on the owner.
        EXPECT_EQ(port_held_by_group(8080, c.group, 1000, proc.path(), no_netlink), c.held);
    }
}

// A process directory without stat or fd, or a plain file with a numeric name, counts as holding
// nothing and does not make the whole query fail.
TEST(PortHeldByGroup, UnreadablePartsHoldNothing) {
    FakeProc proc;
    proc.tables(tcp_row("0100007F:1F90", "0A", "500"), std::nullopt);
    // The leader exists but has no descriptors, so listener 500 has no holder yet.
    proc.process(4000, 4000, {});
    fs::create_directories(proc.path() / "4001");  // no stat, no fd
    write_file(proc.path() / "4002", "not a directory");
    EXPECT_FALSE(port_held_by_group(8080, 4000, 1000, proc.path(), no_netlink));
    // One member with the socket is all that changes, so the false above came from the missing
    // holder and not from the broken entries.
    proc.process(4004, 4000, {"socket:[500]"});
    EXPECT_TRUE(port_held_by_group(8080, 4000, 1000, proc.path(), no_netlink));

    TempDir empty;  // no tables at all
    // With neither tables nor a dump there are no listeners, and an empty set must not count as
    // held.
    EXPECT_FALSE(port_held_by_group(8080, 4000, 1000, empty.path(), no_netlink));
}

// The leader holds them: nobody else is looked at. A leader gone (its group
// lives on in other processes) leaves the others to be looked at.
TEST(PortHeldByGroup, TheLeaderFirstThenTheOthers) {
    struct Case {
        const char* name;
        bool leader_alive;
        bool leader_holds;
        bool member_holds;
        bool held;
    };
    const Case cases[] = {
        {"held by the leader", true, true, false, true},
        {"held by a member", true, false, true, true},
        {"held by a member, the leader gone", false, false, true, true},
        {"held by nobody of the group", true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProc proc;
        proc.tables(tcp_row("0100007F:1F90", "0A", "500"), std::nullopt);
        if (c.leader_alive) proc.process(4000, 4000, c.leader_holds ? std::vector<std::string>{"socket:[500]"}
                                                                     : std::vector<std::string>{});
        // This member's pid differs from the group id, so its membership shows only in its stat
        // file.
        proc.process(4010, 4000, c.member_holds ? std::vector<std::string>{"socket:[500]"} : std::vector<std::string>{});
        // A process whose pid is the group's id but which has moved to
        // another group holds the socket: it is no member.
        if (!c.leader_alive) proc.process(4000, 4200, {"socket:[500]"});
        // In the case without a leader both 4000 and 4010 have socket 500 open, and the expected
        // true rests on 4010, the one that is in group 4000.
        EXPECT_EQ(port_held_by_group(8080, 4000, 1000, proc.path(), no_netlink), c.held);
    }
}

// Answers for a stand-in exchange: the IPv4 dump holds `inodes` (owned by
// `uid`), the IPv6 dump nothing.
std::vector<testing::Bytes> ipv4_dump(std::uint8_t family, std::uint32_t sequence,
                                      const std::vector<std::uint32_t>& inodes, std::uint32_t uid = 1000) {
    testing::Bytes datagram;
    // For IPv6 the loop runs over an empty list, so the answer is just the closing message: a
    // complete dump without sockets, which is not the same as a failed one.
    for (const std::uint32_t inode : family == AF_INET ? inodes : std::vector<std::uint32_t>{}) {
        testing::DiagSocket socket;
        socket.inode = inode;
        socket.uid = uid;
        datagram = testing::concat({datagram, testing::socket_message(socket, sequence)});
    }
    // All messages and the closing one share a single datagram, and each carries the request's
    // sequence number.
    return {testing::concat({datagram, testing::done_message(0, sequence)})};
}

// The socket diagnostics' dump decides when the kernel gives one; the
// tables only when the dump cannot be had or is refused.
TEST(PortHeldByGroup, TheTablesWhenTheDumpCannotBeHad) {
    using testing::Bytes;
    using testing::error_message;
    struct Case {
        const char* name;
        // Called with the address family and sequence number of a request; returns the datagrams
        // to answer with. An empty list is the case of having no netlink socket.
        std::function<std::vector<Bytes>(std::uint8_t family, std::uint32_t sequence)> answer;
        bool held;
    };
    // The tables list the group's listener 500; the group also holds 700.
    const Case cases[] = {
        {"no netlink socket: the tables", [](std::uint8_t, std::uint32_t) { return std::vector<Bytes>{}; }, true},
        {"refused: the tables", [](std::uint8_t, std::uint32_t s) { return std::vector<Bytes>{error_message(EPERM, s)}; },
         true},
        {"IPv6 refused: the tables",
         [](std::uint8_t f, std::uint32_t s) {
             // The IPv4 dump succeeds here and is empty, which alone would mean that nobody
             // listens. The expected true shows that a refusal for one family discards the other's
             // result too and sends the query to the tables.
             return f == AF_INET6 ? std::vector<Bytes>{error_message(ENOENT, s)} : ipv4_dump(f, s, {});
         },
         true},
        {"a truncated answer: the tables",
         [](std::uint8_t f, std::uint32_t s) {
             const Bytes whole = ipv4_dump(f, s, {700}).front();
             // Nine bytes end inside the first message's 16-byte netlink header, so nothing in the
             // answer can be read.
             return std::vector<Bytes>{Bytes(whole.begin(), whole.begin() + 9)};
         },
         true},
        {"the dump's listener 700", [](std::uint8_t f, std::uint32_t s) { return ipv4_dump(f, s, {700}); }, true},
        {"the dump: nobody listens", [](std::uint8_t f, std::uint32_t s) { return ipv4_dump(f, s, {}); }, false},
        {"the dump: 700 and one nobody in the group holds",
         [](std::uint8_t f, std::uint32_t s) { return ipv4_dump(f, s, {700, 900}); }, false},
        {"the dump: 700, another user's",
         [](std::uint8_t f, std::uint32_t s) { return ipv4_dump(f, s, {700}, 65534); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProc proc;
        proc.tables(tcp_row("0100007F:1F90", "0A", "500"), std::nullopt);
        // Holding both inodes makes the source visible. An empty dump gives false although the
        // tables alone would give true, so a complete dump must not be topped up from the tables.
        proc.process(4000, 4000, {"socket:[500]", "socket:[700]"});
        EXPECT_EQ(port_held_by_group(8080, 4000, 1000, proc.path(), testing::scripted_exchange(c.answer)), c.held);
    }
}

// The real /proc: a socket of this process listens on 127.0.0.1, its
// listeners read from the kernel's dump and, where that is refused, from the
// tables.
TEST(PortHeldByGroup, ThisProcessListening) {
    // Answers each request with EPERM, so the query has to fall back to the real tables.
    const DiagExchange refused = testing::scripted_exchange([](std::uint8_t, std::uint32_t sequence) {
        return std::vector<testing::Bytes>{testing::error_message(EPERM, sequence)};
    });
    const std::pair<const char*, DiagExchange> ways[] = {
        {"the kernel's dump", sock_diag_exchange}, {"no netlink socket", no_netlink}, {"refused", refused}};
    // Each way gets its own socket and goes through the same stages: bound, listening, closed. The
    // answer may be true only while the socket listens.
    for (const auto& [way, exchange] : ways) {
        SCOPED_TRACE(way);
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(fd);
        // Zeroing leaves the port at 0, which lets the kernel pick a free one; getsockname reads
        // it back below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
        const std::uint16_t port = ntohs(a.sin_port);

        // The kernel records the creator's effective user as the socket's owner, so this is the
        // uid to ask for.
        const std::uint32_t me = ::geteuid();
        EXPECT_FALSE(port_held_by_group(port, ::getpgrp(), me, "/proc", exchange)) << "bound but not listening";
        ASSERT_EQ(::listen(fd.get(), 4), 0);
        // The test need not lead its own process group, for example when a script starts it, so
        // the holder may have to be found among the other members.
        EXPECT_TRUE(port_held_by_group(port, ::getpgrp(), me, "/proc", exchange));
        // No process has group id 0x7ffffff0 (above any pid_max).
        EXPECT_FALSE(port_held_by_group(port, 0x7ffffff0, me, "/proc", exchange));
        // Only the uid differs from the call that gave true, so the owner check alone decides.
        EXPECT_FALSE(port_held_by_group(port, ::getpgrp(), me + 1, "/proc", exchange)) << "another user's";
        fd.reset();
        EXPECT_FALSE(port_held_by_group(port, ::getpgrp(), me, "/proc", exchange)) << "closed";
    }
}

}  // namespace
}  // namespace nimbel::sidecar
