#include "src/sidecar/readiness_wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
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
        EXPECT_FALSE(local_port_accepts(listener.port, 300ms)) << "the backlog is not full";
    }
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(LocalPortProbe, ConnectsOnlyWhereSomeoneListensAndAccepts) {
    BoundSocket listening;
    listening.listen();
    EXPECT_TRUE(local_port_accepts(listening.port, 10s));

    BoundSocket bound_only;  // bound, not listening: connections are refused
    EXPECT_FALSE(local_port_accepts(bound_only.port, 10s));

    EXPECT_FALSE(local_port_accepts(0, 10s));

    FullBacklog never_accepting;  // checks it itself, with a short time-out
}

// Only a listener of the server's process group is the server: whoever else
// listens on the port the file names is never connected to.
TEST(ReadinessWait, OnlyAListenerOfTheServersGroupIsReady) {
    struct Case {
        const char* name;
        bool child;            // held by a child process, not this one
        bool own_group;        // the child's group is its own
        bool as_another_user;  // the child runs as nobody
        bool ask_childs_group; // the wait is given the child's group
        ReadinessResult::Outcome expected;
    };
    const Case cases[] = {
        {"this process", false, false, false, false, ReadinessResult::Outcome::ready},
        {"another process of this group", true, false, false, false, ReadinessResult::Outcome::ready},
        {"a process of another group", true, true, false, false, ReadinessResult::Outcome::timed_out},
        {"that process, its group asked for", true, true, false, true, ReadinessResult::Outcome::ready},
        {"another user's process", true, true, true, false, ReadinessResult::Outcome::timed_out},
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
        ReadinessOptions options;
        options.deadline = c.expected == ReadinessResult::Outcome::ready ? 20s : 1s;
        const auto result = wait_for_server_port(dir / "server.port", group, options);
        EXPECT_EQ(result.outcome, c.expected);
        if (result.outcome == ReadinessResult::Outcome::ready) {
            EXPECT_EQ(result.port, port);
        } else {
            // Said why, naming the port and who holds it.
            EXPECT_EQ(result.port_read, port);
            EXPECT_EQ(result.refusal, c.as_another_user
                                          ? std::string("a socket of another account (uid 65534)")
                                          : "a socket of pid " + std::to_string(holder->pid()) + " outside its group");
            EXPECT_EQ(readiness_refusal_line(result, dir / "server.port"),
                      "[sidecar] port " + std::to_string(port) + " read from " + (dir / "server.port").string() +
                          " was refused: " + result.refusal);
        }
    }
}

TEST(ReadinessWait, TheRefusalNamesAMissingListenerOrAMissingPort) {
    TempDir dir;
    ReadinessOptions options;
    options.deadline = 600ms;
    auto result = wait_for_server_port(dir / "server.port", ::getpgrp(), options);
    EXPECT_EQ(result.outcome, ReadinessResult::Outcome::timed_out);
    EXPECT_EQ(readiness_refusal_line(result, dir / "server.port"),
              "[sidecar] no port was read from " + (dir / "server.port").string());
    // Bound, not listening: nobody listens there.
    BoundSocket unlistened;
    publish_port(dir / "server.port", std::to_string(unlistened.port) + "\n");
    result = wait_for_server_port(dir / "server.port", ::getpgrp(), options);
    EXPECT_EQ(result.outcome, ReadinessResult::Outcome::timed_out);
    EXPECT_EQ(result.port_read, unlistened.port);
    EXPECT_EQ(result.refusal, "no listener of the group on 127.0.0.1:" + std::to_string(unlistened.port));
}

// The write end closed (its writer gone) is as good as a byte in it.
TEST(ReadinessWait, AHangUpOfTheInterruptDescriptorEndsTheWait) {
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    ReadinessOptions options;
    options.deadline = 60s;
    options.interval = 10s;
    options.interrupt_fd = read_end.get();
    std::thread closer([&] {
        std::this_thread::sleep_for(300ms);
        write_end.reset();
    });
    const auto start = Clock::now();
    const auto result = wait_for_server_port(dir / "server.port", ::getpgrp(), options);
    closer.join();
    EXPECT_EQ(result.outcome, ReadinessResult::Outcome::interrupted);
    EXPECT_LT(seconds_since(start), 5.0);
}

// A listener that never accepts: each connection attempt ends at its own
// time-out or the deadline, and the interrupt ends the wait meanwhile, all
// through the caller's wait.
TEST(ReadinessWait, AListenerThatNeverAcceptsHoldsUpNeitherTheDeadlineNorTheInterrupt) {
    struct Case {
        const char* name;
        std::chrono::milliseconds deadline;
        std::chrono::milliseconds connect_timeout;
        bool interrupt;
        ReadinessResult::Outcome expected;
    };
    const Case cases[] = {
        {"the deadline", 2s, ReadinessOptions{}.connect_timeout, false, ReadinessResult::Outcome::timed_out},
        {"a deadline before the connection's time-out", 2s, 10min, false, ReadinessResult::Outcome::timed_out},
        {"the interrupt", 10min, 10min, true, ReadinessResult::Outcome::interrupted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FullBacklog server;
        publish_port(dir / "server.port", std::to_string(server.listener.port) + "\n");
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        UniqueFd read_end(fds[0]);
        UniqueFd write_end(fds[1]);

        ReadinessOptions options;
        options.deadline = c.deadline;
        options.connect_timeout = c.connect_timeout;
        options.interrupt_fd = read_end.get();
        std::atomic<int> waits{0};
        options.poll = [&waits](pollfd* p, std::size_t count, int timeout_ms) {
            ++waits;
            return ::poll(p, static_cast<nfds_t>(count), timeout_ms);
        };
        std::thread signaller([&] {
            if (!c.interrupt) return;
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(::write(write_end.get(), "x", 1), 1);
        });
        const auto start = Clock::now();
        const auto result = wait_for_server_port(dir / "server.port", ::getpgrp(), options);
        const double took = seconds_since(start);
        signaller.join();
        EXPECT_EQ(result.outcome, c.expected);
        EXPECT_GE(waits.load(), 1) << "the connection was not waited for through the caller's wait";
        // A blocking connect would have taken the kernel's two minutes.
        EXPECT_LT(took, 60.0);
    }
}

TEST(ReadinessWait, PortFileWrittenLateIsFoundAtTheNextAttempt) {
    TempDir dir;
    BoundSocket server;
    server.listen();
    const auto port_file = dir / "server.port";

    Clock::time_point written;
    std::thread writer([&] {
        std::this_thread::sleep_for(700ms);
        written = Clock::now();
        publish_port(port_file, std::to_string(server.port) + "\n");
    });
    ReadinessOptions options;
    options.deadline = 20s;
    const auto result = wait_for_server_port(port_file, ::getpgrp(), options);
    const auto found = Clock::now();
    writer.join();

    ASSERT_EQ(result.outcome, ReadinessResult::Outcome::ready);
    EXPECT_EQ(result.port, server.port);
    // One 200 ms pause at most, with room for a loaded machine.
    EXPECT_LT(std::chrono::duration<double>(found - written).count(), 1.5);
}

TEST(ReadinessWait, PortWrittenBeforeTheServerListensIsAcceptedOnceItListens) {
    TempDir dir;
    BoundSocket server;
    const auto port_file = dir / "server.port";
    publish_port(port_file, "+" + std::to_string(server.port) + " \n");

    Clock::time_point listening;
    std::thread late_listener([&] {
        std::this_thread::sleep_for(700ms);
        listening = Clock::now();
        server.listen();
    });
    ReadinessOptions options;
    options.deadline = 20s;
    const auto result = wait_for_server_port(port_file, ::getpgrp(), options);
    const auto found = Clock::now();
    late_listener.join();

    ASSERT_EQ(result.outcome, ReadinessResult::Outcome::ready);
    EXPECT_EQ(result.port, server.port);
    EXPECT_LT(std::chrono::duration<double>(found - listening).count(), 1.5);
}

TEST(ReadinessWait, UnusablePortFilesRunIntoTheDeadline) {
    TempDir dir;
    BoundSocket refusing;  // never listens
    const std::string contents[] = {"-1", "65536", "80a", "", "0\n", std::to_string(refusing.port) + "\n"};
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        const auto port_file = dir / "server.port";
        write_file(port_file, content);
        ReadinessOptions options;
        options.deadline = 500ms;
        const auto start = Clock::now();
        const auto result = wait_for_server_port(port_file, ::getpgrp(), options);
        EXPECT_EQ(result.outcome, ReadinessResult::Outcome::timed_out);
        EXPECT_GE(seconds_since(start), 0.5);
        EXPECT_LT(seconds_since(start), 5.0);
    }
    // No file at all.
    ReadinessOptions options;
    options.deadline = 300ms;
    EXPECT_EQ(wait_for_server_port(dir / "absent", ::getpgrp(), options).outcome, ReadinessResult::Outcome::timed_out);
}

// With a pause longer than the deadline only the first attempt is periodic:
// a port written after it is found through the directory watch or not at all.
TEST(ReadinessWait, PortFileWriteIsNoticedThroughTheWatch) {
    struct Case {
        const char* name;
        bool watch;
        bool by_rename;
        ReadinessResult::Outcome expected;
    };
    const Case cases[] = {
        {"written in place, watched", true, false, ReadinessResult::Outcome::ready},
        {"renamed into place, watched", true, true, ReadinessResult::Outcome::ready},
        {"written in place, watch off", false, false, ReadinessResult::Outcome::timed_out},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        BoundSocket server;
        server.listen();
        const auto port_file = dir / "server.port";
        write_file(dir / "other.file", "unrelated");
        std::thread writer([&] {
            std::this_thread::sleep_for(300ms);
            write_file(dir / "other.file", "12345");  // another file: no attempt needed
            if (c.by_rename) publish_port(port_file, std::to_string(server.port) + "\n");
            else write_file(port_file, std::to_string(server.port) + "\n");
        });
        ReadinessOptions options;
        options.deadline = c.watch ? 20s : 2s;
        options.interval = c.watch ? 30s : 3s;  // the second periodic attempt comes after the deadline
        options.watch_directory = c.watch;
        const auto result = wait_for_server_port(port_file, ::getpgrp(), options);
        writer.join();
        EXPECT_EQ(result.outcome, c.expected);
        if (result.outcome == ReadinessResult::Outcome::ready) {
            EXPECT_EQ(result.port, server.port);
        }
    }
}

// A caller's own wait (an event loop that keeps running) is used for every
// pause, and the watch and the interrupt still reach the wait through it.
TEST(ReadinessWait, PausesGoThroughTheCallersWait) {
    TempDir dir;
    BoundSocket server;
    server.listen();
    const auto port_file = dir / "server.port";
    int pauses = 0;
    ReadinessOptions options;
    options.deadline = 20s;
    options.interval = 30s;
    options.poll = [&pauses](pollfd* fds, std::size_t count, int timeout_ms) {
        ++pauses;
        return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
    };
    std::thread writer([&] {
        std::this_thread::sleep_for(300ms);
        write_file(port_file, std::to_string(server.port) + "\n");
    });
    const auto result = wait_for_server_port(port_file, ::getpgrp(), options);
    writer.join();
    ASSERT_EQ(result.outcome, ReadinessResult::Outcome::ready);
    EXPECT_EQ(result.port, server.port);
    EXPECT_GE(pauses, 1);
}

// Without the watch (as on a file system without change notification), or
// where the directory cannot be watched (here: one that does not exist yet),
// the periodic attempts alone find a port written late.
TEST(ReadinessWait, PeriodicAttemptsAloneFindThePort) {
    struct Case {
        const char* name;
        bool watch;
        const char* subdirectory;  // made by the writer; empty: none
    };
    const Case cases[] = {
        {"watch off", false, ""},
        {"directory not there yet", true, "later"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        BoundSocket server;
        server.listen();
        const auto port_dir = dir / c.subdirectory;
        const auto port_file = port_dir / "server.port";
        std::thread writer([&] {
            std::this_thread::sleep_for(300ms);
            std::filesystem::create_directories(port_dir);
            publish_port(port_file, std::to_string(server.port) + "\n");
        });
        ReadinessOptions options;
        options.deadline = 20s;
        options.watch_directory = c.watch;
        const auto result = wait_for_server_port(port_file, ::getpgrp(), options);
        writer.join();
        ASSERT_EQ(result.outcome, ReadinessResult::Outcome::ready);
        EXPECT_EQ(result.port, server.port);
    }
}

// A file that is written but never names a usable port still runs into the
// deadline, however often it is written.
TEST(ReadinessWait, WritesOfAnUnusablePortDoNotEndTheWait) {
    TempDir dir;
    BoundSocket refusing;
    const auto port_file = dir / "server.port";
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            write_file(port_file, std::to_string(refusing.port) + "\n");
            std::this_thread::sleep_for(20ms);
        }
    });
    ReadinessOptions options;
    options.deadline = 800ms;
    const auto result = wait_for_server_port(port_file, ::getpgrp(), options);
    stop = true;
    writer.join();
    EXPECT_EQ(result.outcome, ReadinessResult::Outcome::timed_out);
}

TEST(ReadinessWait, InterruptDescriptorEndsTheWaitAtOnce) {
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);

    ReadinessOptions options;
    options.deadline = 60s;
    options.interval = 10s;  // a long pause: the interrupt must cut it short
    options.interrupt_fd = read_end.get();

    std::thread signaller([&] {
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
    });
    const auto start = Clock::now();
    const auto result = wait_for_server_port(dir / "server.port", ::getpgrp(), options);
    signaller.join();
    EXPECT_EQ(result.outcome, ReadinessResult::Outcome::interrupted);
    EXPECT_LT(seconds_since(start), 5.0);

    // Still readable (the wait reads nothing): a new wait ends before trying.
    BoundSocket server;
    server.listen();
    publish_port(dir / "server.port", std::to_string(server.port));
    EXPECT_EQ(wait_for_server_port(dir / "server.port", ::getpgrp(), options).outcome,
              ReadinessResult::Outcome::interrupted);
    char byte = 0;
    EXPECT_EQ(::read(read_end.get(), &byte, 1), 1);

    // Drained again: the ready server is found.
    const auto ready = wait_for_server_port(dir / "server.port", ::getpgrp(), options);
    EXPECT_EQ(ready.outcome, ReadinessResult::Outcome::ready);
    EXPECT_EQ(ready.port, server.port);
}

// Counts the wait's attempts from outside, with no hook in the wait: every
// attempt opens the port file read-only and closes it again, which an inotify
// watch on its directory reports as IN_CLOSE_NOWRITE with the file's name.
// The watch takes IN_OPEN too: inotify merges an event into an identical one
// still queued, and the open between two closes keeps them apart.
class ReadOnlyCloses {
public:
    ReadOnlyCloses(const std::filesystem::path& directory, std::string name)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        EXPECT_TRUE(fd_) << "inotify_init1";
        EXPECT_GE(::inotify_add_watch(fd_.get(), directory.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0) << "inotify_add_watch";
    }

    int count() {
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n <= 0) return count_;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_Q_OVERFLOW) != 0) ADD_FAILURE() << "inotify queue overflowed";
                if ((event->mask & IN_CLOSE_NOWRITE) != 0 && event->len > 0 && name_ == event->name) ++count_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    UniqueFd fd_;
    std::string name_;
    int count_ = 0;
};

// A port file naming a port that refuses connections, waited on for 2 s with
// the standard pause: attempts at 0, 200, ..., 1800 ms make ten. The pauses
// are never shorter than asked, so more than ten is impossible; a loaded
// machine may stretch them, so fewer are allowed, but not the two a
// one-second pause would give.
TEST(ReadinessWait, AttemptsEveryTwoHundredMillisecondsUntilTheDeadline) {
    TempDir dir;
    BoundSocket refusing;  // bound, never listening
    const auto port_file = dir / "server.port";
    publish_port(port_file, std::to_string(refusing.port) + "\n");
    ReadOnlyCloses attempts(dir.path(), "server.port");

    ReadinessOptions options;
    options.deadline = 2s;
    const auto start = Clock::now();
    const auto result = wait_for_server_port(port_file, ::getpgrp(), options);
    const double took = seconds_since(start);

    EXPECT_EQ(result.outcome, ReadinessResult::Outcome::timed_out);
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 3.0);
    const int made = attempts.count();
    EXPECT_LE(made, 10);
    EXPECT_GE(made, 6);
}

}  // namespace
}  // namespace nimbel::sidecar
