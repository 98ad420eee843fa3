#include "src/sidecar/readiness_wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/common/unique_fd.h"
#include "tests/sidecar/test_support.h"

namespace nimbel::sidecar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nimbel::UniqueFd;
using testing::TempDir;
using testing::write_file;

// A TCP socket bound to an ephemeral port on 127.0.0.1.
struct BoundSocket {
    UniqueFd fd;
    std::uint16_t port = 0;

    BoundSocket() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
        socklen_t len = sizeof a;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    void listen() { ASSERT_EQ(::listen(fd.get(), 8), 0); }
};

// Writes via a temporary file and a rename, as a server would, so the wait
// never reads half a number.
void publish_port(const std::filesystem::path& file, const std::string& text) {
    write_file(file.string() + ".tmp", text);
    std::filesystem::rename(file.string() + ".tmp", file);
}

// A listener on 127.0.0.1 held by a child process: in this process group or
// one of its own, and under another user id when given one.
class ListenerProcess {
public:
    ListenerProcess(bool own_group, std::optional<uid_t> user) {
        int port_pipe[2];
        int hold_pipe[2];
        if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(hold_pipe, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(port_pipe[0]);
            ::close(hold_pipe[1]);
            if (own_group) ::setpgid(0, 0);
            if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(2);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
                ::_exit(3);
            }
            const std::uint16_t port = ntohs(a.sin_port);
            if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(4);
            char byte;
            while (::read(hold_pipe[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(port_pipe[1]);
        ::close(hold_pipe[0]);
        hold_ = UniqueFd(hold_pipe[1]);
        if (own_group) ::setpgid(pid_, pid_);  // whichever of the two comes first
        group_ = own_group ? pid_ : ::getpgrp();
        if (::read(port_pipe[0], &port, sizeof port) != sizeof port) ADD_FAILURE() << "no listener in the child";
        ::close(port_pipe[0]);
    }
    ~ListenerProcess() {
        hold_.reset();
        ::waitpid(pid_, nullptr, 0);
    }
    ListenerProcess(const ListenerProcess&) = delete;
    ListenerProcess& operator=(const ListenerProcess&) = delete;

    pid_t group() const { return group_; }
    pid_t pid() const { return pid_; }
    std::uint16_t port = 0;

private:
    pid_t pid_ = -1;
    pid_t group_ = -1;
    UniqueFd hold_;
};

// A connection to 127.0.0.1:`port`, its outcome waited for at most `limit`:
// pending when it has none by then.
LoopbackConnect::State connect_within(std::uint16_t port, std::chrono::milliseconds limit) {
    LoopbackConnect connect(port);
    const auto until = Clock::now() + limit;
    while (connect.state() == LoopbackConnect::State::pending) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{connect.fd(), POLLOUT, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) break;
        connect.update();
    }
    return connect.state();
}

// A listener of this process that never accepts, with its backlog of one
// filled: a connection to it gets no answer until the client gives up.
struct FullBacklog {
    BoundSocket listener;
    std::vector<UniqueFd> clients;

    FullBacklog() {
        EXPECT_EQ(::listen(listener.fd.get(), 1), 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(listener.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 8; ++i) {
            UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            (void)::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
            clients.push_back(std::move(client));
        }
        EXPECT_EQ(connect_within(listener.port, 300ms), LoopbackConnect::State::pending) << "the backlog is not full";
    }
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One attempt as the shell's loop makes it: the pending connection finished
// once the probe's descriptor is readable, or given up after `limit`.
ServerPortProbe::Outcome attempt(ServerPortProbe& probe, pid_t group, std::chrono::milliseconds limit = 20s) {
    ServerPortProbe::Outcome outcome = probe.begin(group);
    const auto until = Clock::now() + limit;
    while (outcome == ServerPortProbe::Outcome::pending) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{probe.fd(), POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
            probe.abandon();
            return ServerPortProbe::Outcome::not_ready;
        }
        outcome = probe.resume();
    }
    return outcome;
}

// The line of a wait that ran out of time with `port` read from `file`,
// refused for `why`; 0: no port was read.
std::string refused_line(const std::filesystem::path& file, std::uint16_t port, const std::string& why) {
    if (port == 0) return "[sidecar] no port was read from " + file.string();
    return "[sidecar] port " + std::to_string(port) + " read from " + file.string() + " was refused: " + why;
}

std::string no_listener(std::uint16_t port) { return "no listener of the group on 127.0.0.1:" + std::to_string(port); }

// Whether the watch's descriptor turns readable within `limit` and what
// draining it then says.
bool watch_told(PortFileWatch& watch, std::chrono::milliseconds limit = 10s) {
    pollfd p{watch.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    return watch.drain();
}

TEST(LoopbackConnect, ConnectsOnlyWhereSomeoneListensAndAccepts) {
    BoundSocket listening;
    listening.listen();
    EXPECT_EQ(connect_within(listening.port, 10s), LoopbackConnect::State::accepted);

    BoundSocket bound_only;  // bound, not listening: connections are refused
    EXPECT_EQ(connect_within(bound_only.port, 10s), LoopbackConnect::State::refused);

    EXPECT_EQ(LoopbackConnect(0).state(), LoopbackConnect::State::refused);

    FullBacklog never_accepting;  // checks it itself, with a short time-out
}

// Only a listener of the server's process group is the server: whoever else
// listens on the port the file names is never connected to.
TEST(ServerPortProbe, OnlyAListenerOfTheServersGroupIsReady) {
    struct Case {
        const char* name;
        bool child;            // held by a child process, not this one
        bool own_group;        // the child's group is its own
        bool as_another_user;  // the child runs as nobody
        bool ask_childs_group; // the probe is given the child's group
        ServerPortProbe::Outcome expected;
    };
    const Case cases[] = {
        {"this process", false, false, false, false, ServerPortProbe::Outcome::ready},
        {"another process of this group", true, false, false, false, ServerPortProbe::Outcome::ready},
        {"a process of another group", true, true, false, false, ServerPortProbe::Outcome::not_ready},
        {"that process, its group asked for", true, true, false, true, ServerPortProbe::Outcome::ready},
        {"another user's process", true, true, true, false, ServerPortProbe::Outcome::not_ready},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_another_user && ::geteuid() != 0) {
            std::printf("skipped (%s): only root can start a process of another user\n", c.name);
            continue;
        }
        TempDir dir;
        std::optional<BoundSocket> own;
        std::optional<ListenerProcess> holder;
        std::uint16_t port = 0;
        pid_t group = ::getpgrp();
        if (c.child) {
            holder.emplace(c.own_group, c.as_another_user ? std::optional<uid_t>(65534) : std::nullopt);
            port = holder->port;
            if (c.ask_childs_group) group = holder->group();
        } else {
            own.emplace();
            own->listen();
            port = own->port;
        }
        ASSERT_NE(port, 0);
        publish_port(dir / "server.port", std::to_string(port) + "\n");
        ServerPortProbe probe(dir / "server.port");
        EXPECT_EQ(attempt(probe, group), c.expected);
        if (c.expected == ServerPortProbe::Outcome::ready) {
            EXPECT_EQ(probe.port(), port);
        } else {
            // Said why, naming the port and who holds it.
            EXPECT_EQ(probe.port(), 0);
            EXPECT_EQ(probe.refusal_line(),
                      refused_line(dir / "server.port", port,
                                   c.as_another_user
                                       ? std::string("a socket of another account (uid 65534)")
                                       : "a socket of pid " + std::to_string(holder->pid()) + " outside its group"));
        }
    }
}

TEST(ServerPortProbe, TheRefusalNamesAMissingListenerOrAMissingPort) {
    TempDir dir;
    ServerPortProbe probe(dir / "server.port");
    EXPECT_EQ(attempt(probe, ::getpgrp()), ServerPortProbe::Outcome::not_ready);
    EXPECT_EQ(probe.refusal_line(), "[sidecar] no port was read from " + (dir / "server.port").string());
    // Bound, not listening: nobody listens there.
    BoundSocket unlistened;
    publish_port(dir / "server.port", std::to_string(unlistened.port) + "\n");
    EXPECT_EQ(attempt(probe, ::getpgrp()), ServerPortProbe::Outcome::not_ready);
    EXPECT_EQ(probe.refusal_line(), refused_line(dir / "server.port", unlistened.port, no_listener(unlistened.port)));
}

// A listener that never accepts: the attempt returns at once, pending, and
// stays so until the caller gives it up, which is then a failed attempt.
TEST(ServerPortProbe, AListenerThatNeverAcceptsLeavesTheAttemptPendingUntilGivenUp) {
    TempDir dir;
    FullBacklog server;
    publish_port(dir / "server.port", std::to_string(server.listener.port) + "\n");
    ServerPortProbe probe(dir / "server.port");
    ASSERT_GE(probe.fd(), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto start = Clock::now();
        // The second round begins while the first is pending: that one is given up.
        ASSERT_EQ(probe.begin(::getpgrp()), ServerPortProbe::Outcome::pending);
        // A blocking connect would have taken the kernel's two minutes.
        EXPECT_LT(seconds_since(start), 60.0);
        EXPECT_TRUE(probe.pending());
        pollfd p{probe.fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 300), 0) << "the connection had an outcome";
        EXPECT_EQ(probe.resume(), ServerPortProbe::Outcome::pending);
    }
    probe.abandon();
    EXPECT_FALSE(probe.pending());
    EXPECT_EQ(probe.resume(), ServerPortProbe::Outcome::not_ready);
    EXPECT_EQ(probe.refusal_line(),
              refused_line(dir / "server.port", server.listener.port, "no answer to the connection in time"));
}

// The caller's loop waits on the probe's descriptor: it turns readable once
// the pending connection has its outcome, here once the listener accepts.
TEST(ServerPortProbe, TheDescriptorTellsWhenAPendingConnectionHasItsOutcome) {
    TempDir dir;
    FullBacklog server;
    publish_port(dir / "server.port", std::to_string(server.listener.port) + "\n");
    ServerPortProbe probe(dir / "server.port");
    ASSERT_EQ(probe.begin(::getpgrp()), ServerPortProbe::Outcome::pending);
    // Everything queued is taken from now on, the attempt's connection too.
    ASSERT_EQ(::fcntl(server.listener.fd.get(), F_SETFL, O_NONBLOCK), 0);
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop) {
            pollfd p{server.listener.fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                UniqueFd accepted(::accept4(server.listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            }
        }
    });
    pollfd p{probe.fd(), POLLIN, 0};
    // The client's SYN is sent again after 1 s, 3 s, 7 s, 15 s...
    EXPECT_EQ(::poll(&p, 1, 60000), 1) << "no outcome of the connection";
    ServerPortProbe::Outcome outcome = probe.resume();
    while (outcome == ServerPortProbe::Outcome::pending && ::poll(&p, 1, 60000) == 1) outcome = probe.resume();
    stop = true;
    acceptor.join();
    EXPECT_EQ(outcome, ServerPortProbe::Outcome::ready);
    EXPECT_EQ(probe.port(), server.listener.port);
}

// Each attempt reads the file again: a port written late, or one whose
// listener comes late, is found by the next attempt.
TEST(ServerPortProbe, ALateFileOrALateListenerIsFoundByTheNextAttempt) {
    TempDir dir;
    BoundSocket server;
    const auto port_file = dir / "server.port";
    ServerPortProbe probe(port_file);
    EXPECT_EQ(attempt(probe, ::getpgrp()), ServerPortProbe::Outcome::not_ready);
    EXPECT_EQ(probe.refusal_line(), refused_line(port_file, 0, ""));

    publish_port(port_file, "+" + std::to_string(server.port) + " \n");
    EXPECT_EQ(attempt(probe, ::getpgrp()), ServerPortProbe::Outcome::not_ready);
    EXPECT_EQ(probe.refusal_line(), refused_line(port_file, server.port, no_listener(server.port)));

    server.listen();
    ASSERT_EQ(attempt(probe, ::getpgrp()), ServerPortProbe::Outcome::ready);
    EXPECT_EQ(probe.port(), server.port);
}

TEST(ServerPortProbe, UnusablePortFilesAreNotReady) {
    TempDir dir;
    BoundSocket refusing;  // never listens
    const auto port_file = dir / "server.port";
    ServerPortProbe probe(port_file);
    struct Case {
        std::string content;
        std::uint16_t read;
    };
    const Case cases[] = {{"-1", 0}, {"65536", 0}, {"80a", 0}, {"", 0}, {"0\n", 0},
                          {std::to_string(refusing.port) + "\n", refusing.port}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(port_file, c.content);
        EXPECT_EQ(attempt(probe, ::getpgrp()), ServerPortProbe::Outcome::not_ready);
        EXPECT_EQ(probe.refusal_line(), refused_line(port_file, c.read, no_listener(c.read)));
    }
    // No file at all.
    ServerPortProbe absent(dir / "absent");
    EXPECT_EQ(attempt(absent, ::getpgrp()), ServerPortProbe::Outcome::not_ready);
}

// The watch tells of the port file written in place or renamed into place,
// however often, and of nothing else; whether the port is usable is the
// attempt's to say.
TEST(PortFileWatch, TellsWhenThePortFileIsWritten) {
    TempDir dir;
    BoundSocket server;
    server.listen();
    BoundSocket refusing;
    const auto port_file = dir / "server.port";
    write_file(dir / "other.file", "unrelated");
    PortFileWatch watch(port_file);
    ASSERT_GE(watch.fd(), 0);
    ServerPortProbe probe(port_file);

    write_file(dir / "other.file", "12345");  // another file: no attempt needed
    EXPECT_FALSE(watch_told(watch));
    for (int i = 0; i < 3; ++i) {
        write_file(port_file, std::to_string(refusing.port) + "\n");
        EXPECT_TRUE(watch_told(watch)) << "written in place, time " << i;
        EXPECT_EQ(attempt(probe, ::getpgrp()), ServerPortProbe::Outcome::not_ready);
    }
    publish_port(port_file, std::to_string(server.port) + "\n");
    EXPECT_TRUE(watch_told(watch)) << "renamed into place";
    EXPECT_EQ(attempt(probe, ::getpgrp()), ServerPortProbe::Outcome::ready);
    EXPECT_FALSE(watch.ended());

    // Without a watch (it is off) nothing is told.
    PortFileWatch none;
    EXPECT_EQ(none.fd(), -1);
    EXPECT_FALSE(none.drain());
}

// Where the directory cannot be watched (here: one that does not exist yet)
// the watch has no descriptor, and the periodic attempts alone find the port;
// a watched directory that goes ends the watch.
TEST(PortFileWatch, ADirectoryNotThereHasNoWatchAndOneThatGoesEndsIt) {
    TempDir dir;
    BoundSocket server;
    server.listen();
    const auto port_dir = dir / "later";
    PortFileWatch unwatched(port_dir / "server.port");
    EXPECT_EQ(unwatched.fd(), -1);
    std::filesystem::create_directories(port_dir);
    publish_port(port_dir / "server.port", std::to_string(server.port) + "\n");
    ServerPortProbe probe(port_dir / "server.port");
    ASSERT_EQ(attempt(probe, ::getpgrp()), ServerPortProbe::Outcome::ready);
    EXPECT_EQ(probe.port(), server.port);

    PortFileWatch watch(port_dir / "server.port");
    ASSERT_GE(watch.fd(), 0);
    std::filesystem::remove_all(port_dir);
    (void)watch_told(watch);
    EXPECT_TRUE(watch.ended());
}

}  // namespace
}  // namespace nimbel::sidecar
