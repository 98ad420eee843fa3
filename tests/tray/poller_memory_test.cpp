// Runs the real poll loop (real HTTP fetch, real alert rules, real release
// markers) for many short cycles against a loopback server whose answers
// rotate through every path of a cycle, and checks that the loop did what
// each answer asks and that the heap does not grow with the number of cycles.
//
// NIMBEL_POLLER_CYCLES sets the number of cycles (default 1000).
// NIMBEL_POLLER_SNAPSHOT_DIR, when the test runs under valgrind's massif,
// receives two heap snapshots: "early.massif" after 10% of the cycles and
// "late.massif" after the last one (scripts/memcheck-poller.sh reads them).
#include "src/tray/status_poller.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/tray/alerts_test_support.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define NIMBEL_HAVE_VALGRIND_H 1
#endif

namespace nimbel::tray {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

int cycles_wanted() {
    const char* text = std::getenv("NIMBEL_POLLER_CYCLES");
    if (text == nullptr || *text == '\0') return 1000;
    const int value = std::atoi(text);
    return value >= 20 ? value : 20;
}

bool under_valgrind() {
#ifdef NIMBEL_HAVE_VALGRIND_H
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

// Asks massif (when it is the tool running us) to write a heap snapshot.
void massif_snapshot(const std::string& name) {
    const char* dir = std::getenv("NIMBEL_POLLER_SNAPSHOT_DIR");
    if (dir == nullptr || *dir == '\0' || !under_valgrind()) return;
#ifdef NIMBEL_HAVE_VALGRIND_H
    const std::string command = "snapshot " + (std::filesystem::path(dir) / name).string();
    VALGRIND_MONITOR_COMMAND(command.c_str());
#endif
}

// Bytes handed out by malloc and not yet freed, over all arenas; 0 when
// malloc is not glibc's own (sanitizers, valgrind).
std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// What the loopback server answers to the i-th request. Eight kinds rotate;
// `round` (i / 8) makes markers and release versions new in every round.
enum class Kind {
    new_problem,       // error icon, fresh marker: certificate alert with sound
    same_marker,       // normal icon, marker unchanged: nothing
    new_release,       // fresh release: release alert with sound
    same_release,      // release already announced: nothing
    server_error,      // status 500: failed poll
    invalid_body,      // no "has_problems": failed poll
    both_silent,       // fresh marker and release, sound off: two alerts, no sound
    dropped,           // connection closed without an answer: failed poll
};
constexpr int kind_count = 8;

Kind kind_of(int index) { return static_cast<Kind>(index % kind_count); }

struct Reply {
    int status = 200;
    std::string body;
    bool drop = false;
};

Reply reply_for(int index) {
    const std::string round = std::to_string(index / kind_count);
    switch (kind_of(index)) {
        case Kind::new_problem:
            return {200, R"({"has_problems":true,"problem_domains":["a.example","b.example"],)"
                         R"("last_new_problem_at":"m)" + round + R"(","notifications_sound_enabled":true})"};
        case Kind::same_marker:
            return {200, R"({"has_problems":false,"problem_domains":[],"last_new_problem_at":"m)" + round +
                             R"(","unlisted":{"deep":[1,2,3]}})"};
        case Kind::new_release:
        case Kind::same_release:
            return {200, R"({"has_problems":false,"last_new_problem_at":null,"release":{"target":"linux-x86_64-deb",)"
                         R"("version":"1.)" + round + R"(.0+build7","installed_version":"0.2.1","release_url":null,"x":{}}})"};
        case Kind::server_error:
            return {500, R"({"has_problems":true})"};
        case Kind::invalid_body:
            return {200, R"({"problem_domains":["a.example"],"last_new_problem_at":"zzz"})"};
        case Kind::both_silent:
            return {200, R"({"has_problems":true,"problem_domains":["c.example"],"last_new_problem_at":"n)" + round +
                             R"(","notifications_sound_enabled":false,"release":{"target":"linux/x86 64",)"
                             R"("version":" 2.)" + round + R"( "}})"};
        case Kind::dropped:
            return {200, "", true};
    }
    return {};
}

// HTTP/1.1 on 127.0.0.1, one connection at a time, answering the n-th request
// with reply_for(n). Keeps no per-request record, so its own memory stays flat.
class RotatingStatusServer {
public:
    RotatingStatusServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0)
            std::abort();
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RotatingStatusServer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    int requests() const { return requests_; }
    int wrong_paths() const { return wrong_paths_; }

private:
    void serve() {
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            answer(client);
            ::close(client);
        }
    }

    void answer(int client) {
        std::string head;
        char buffer[2048];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd readable{client, POLLIN, 0};
            if (::poll(&readable, 1, 10000) <= 0) return;
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) return;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        if (head.rfind("GET /api/tray-status HTTP/1.1\r\n", 0) != 0) ++wrong_paths_;
        const Reply reply = reply_for(requests_.fetch_add(1));
        if (reply.drop) return;
        const std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                                " Fixture\r\nConnection: close\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
        std::size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> wrong_paths_{0};
    std::thread thread_;
};

// Lets the loop wait its (short) interval for real, and reports shutdown from
// the `cycles`-th wait on. Samples the heap after 10% of the cycles and after
// the last one.
class CycleCountingSignal final : public sidecar::ShutdownSignal {
public:
    explicit CycleCountingSignal(int cycles) : cycles_(cycles), early_at_(cycles / 10) {}

    bool is_shutting_down() const override {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    bool wait_or_stop(std::chrono::nanoseconds timeout) override {
        const int wait = ++waits_;
        if (wait == early_at_) {
            early_heap_ = heap_in_use();
            massif_snapshot("early.massif");
        }
        if (wait >= cycles_) {
            late_heap_ = heap_in_use();
            massif_snapshot("late.massif");
            std::lock_guard lock(mutex_);
            stopped_ = true;
            return true;
        }
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [this] { return stopped_; });
        return stopped_;
    }

    int waits() const { return waits_; }
    std::size_t early_heap() const { return early_heap_; }
    std::size_t late_heap() const { return late_heap_; }

private:
    const int cycles_;
    const int early_at_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
    int waits_ = 0;  // only the poller's thread waits
    std::size_t early_heap_ = 0;
    std::size_t late_heap_ = 0;
};

class CountingSound final : public AlertSound {
public:
    explicit CountingSound(int& plays) : plays_(plays) {}
    void play() override { ++plays_; }

private:
    int& plays_;
};


// How many of the first `cycles` requests were of `kind`.
int count_of(Kind kind, int cycles) {
    int count = 0;
    for (int i = 0; i < cycles; ++i)
        if (kind_of(i) == kind) ++count;
    return count;
}

TEST(PollerMemory, ManyShortCyclesDoEveryAnswersWorkAndKeepTheHeapFlat) {
    const int cycles = cycles_wanted();
    TempDir data_dir;
    RotatingStatusServer server;
    auto signal = std::make_shared<CycleCountingSignal>(cycles);

    int normal_icons = 0;
    int error_icons = 0;
    int problem_notes = 0;
    int release_notes = 0;
    int other_notes = 0;
    int plays = 0;
    int sounds_opened = 0;

    PollerState state;
    state.stop = signal;
    state.marker_dir = data_dir.path() / "release-notified";
    state.port = server.port();
    state.interval = 1ms;

    PollerHooks hooks;  // fetch stays empty: the real HTTP fetch
    hooks.set_icon = [&](TrayPicture picture) {
        if (picture == TrayPicture::problem) ++error_icons;
        else ++normal_icons;
    };
    hooks.notify = [&](const std::string& title, const std::string& body) {
        if (title != "ВЕЛН-ТОРИК") ++other_notes;
        else if (body == "Проблемы: a.example, b.example" || body == "Проблемы: c.example") ++problem_notes;
        else if (body.rfind("Доступна новая версия ", 0) == 0) ++release_notes;
        else ++other_notes;
    };
    hooks.open_sound = [&]() -> std::unique_ptr<AlertSound> {
        ++sounds_opened;
        return std::make_unique<CountingSound>(plays);
    };

    run_status_poller(std::move(state), std::move(hooks));

    // One request per cycle, each to the status path.
    EXPECT_EQ(signal->waits(), cycles);
    EXPECT_EQ(server.requests(), cycles);
    EXPECT_EQ(server.wrong_paths(), 0);
    EXPECT_EQ(sounds_opened, 1);

    // Pictures on successful polls only, error picture while problems are reported.
    const int problems = count_of(Kind::new_problem, cycles) + count_of(Kind::both_silent, cycles);
    const int calm = count_of(Kind::same_marker, cycles) + count_of(Kind::new_release, cycles) +
                     count_of(Kind::same_release, cycles);
    EXPECT_EQ(error_icons, problems);
    EXPECT_EQ(normal_icons, calm);

    // The very first answer only sets the baseline; every later fresh marker
    // alerts. Every fresh release alerts once; the repeat stays silent.
    EXPECT_EQ(problem_notes, count_of(Kind::new_problem, cycles) - 1 + count_of(Kind::both_silent, cycles));
    const int releases = count_of(Kind::new_release, cycles) + count_of(Kind::both_silent, cycles);
    EXPECT_EQ(release_notes, releases);
    EXPECT_EQ(other_notes, 0);
    EXPECT_EQ(plays, count_of(Kind::new_problem, cycles) - 1 + count_of(Kind::new_release, cycles));

    int marker_files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir.path() / "release-notified")) {
        (void)entry;
        ++marker_files;
    }
    EXPECT_EQ(marker_files, releases);

    // The heap after the last cycle against the heap after 10% of them. Only
    // meaningful with glibc's own malloc; valgrind and the sanitizers measure
    // this their own way.
    const std::size_t early = signal->early_heap();
    const std::size_t late = signal->late_heap();
    // glibc's per-thread caches hold freed blocks that mallinfo counts as in
    // use and fill up over the first thousand cycles; CTest runs this test
    // with them off, so what grows is the poller's own.
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const bool caches_off = tunables != nullptr && std::strstr(tunables, "glibc.malloc.tcache_count=0") != nullptr;
    if (early != 0 && !under_valgrind() && !caches_off) {
        std::printf("heap growth not judged: run with GLIBC_TUNABLES=glibc.malloc.tcache_count=0\n");
    }
    if (early != 0 && !under_valgrind() && caches_off) {
        std::printf("poller heap in use: %zu bytes after %d cycles, %zu bytes after %d cycles\n", early,
                    cycles / 10, late, cycles);
        // A leak of a few dozen bytes per cycle goes over this.
        const std::size_t allowed = 16 * 1024;
        EXPECT_LE(late, early + allowed) << "heap grew by " << (late - early) << " bytes over "
                                         << (cycles - cycles / 10) << " cycles";
    }
}

}  // namespace
}  // namespace nimbel::tray
