#include "src/sidecar/readiness_wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(LocalPortProbe, ConnectsOnlyWhereSomeoneListens) {
    BoundSocket listening;
    listening.listen();
    EXPECT_TRUE(local_port_accepts(listening.port));

    BoundSocket bound_only;  // bound, not listening: connections are refused
    EXPECT_FALSE(local_port_accepts(bound_only.port));

    EXPECT_FALSE(local_port_accepts(0));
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
    const auto result = wait_for_server_port(port_file, options);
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
    const auto result = wait_for_server_port(port_file, options);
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
        const auto result = wait_for_server_port(port_file, options);
        EXPECT_EQ(result.outcome, ReadinessResult::Outcome::timed_out);
        EXPECT_GE(seconds_since(start), 0.5);
        EXPECT_LT(seconds_since(start), 5.0);
    }
    // No file at all.
    ReadinessOptions options;
    options.deadline = 300ms;
    EXPECT_EQ(wait_for_server_port(dir / "absent", options).outcome, ReadinessResult::Outcome::timed_out);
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
        const auto result = wait_for_server_port(port_file, options);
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
    const auto result = wait_for_server_port(port_file, options);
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
        const auto result = wait_for_server_port(port_file, options);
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
    const auto result = wait_for_server_port(port_file, options);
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
    const auto result = wait_for_server_port(dir / "server.port", options);
    signaller.join();
    EXPECT_EQ(result.outcome, ReadinessResult::Outcome::interrupted);
    EXPECT_LT(seconds_since(start), 5.0);

    // Still readable (the wait reads nothing): a new wait ends before trying.
    BoundSocket server;
    server.listen();
    publish_port(dir / "server.port", std::to_string(server.port));
    EXPECT_EQ(wait_for_server_port(dir / "server.port", options).outcome,
              ReadinessResult::Outcome::interrupted);
    char byte = 0;
    EXPECT_EQ(::read(read_end.get(), &byte, 1), 1);

    // Drained again: the ready server is found.
    const auto ready = wait_for_server_port(dir / "server.port", options);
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
    const auto result = wait_for_server_port(port_file, options);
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
