// The poller following the server's endpoint: nothing is polled while there
// is no server, a new port is polled at once, and an answer from a port that
// stopped being the server's on the way is dropped.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "src/tray/status_poller.h"
#include "tests/tray/alerts_test_support.h"

namespace nimbel::tray {
namespace {

using namespace std::chrono_literals;

class EndpointSignal final : public sidecar::ShutdownSignal {
public:
    void set_port(std::optional<std::uint16_t> port) {
        std::lock_guard lock(mutex_);
        ++endpoint_.generation;
        endpoint_.port = port;
        cv_.notify_all();
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        cv_.notify_all();
    }
    bool is_shutting_down() const override {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    bool wait_or_stop(std::chrono::nanoseconds) override {
        ADD_FAILURE() << "a poller that follows the endpoint must wait for its changes too";
        return true;
    }
    sidecar::ServerEndpoint server_endpoint() const override {
        std::lock_guard lock(mutex_);
        return endpoint_;
    }
    bool wait_for_change_or_stop(std::chrono::nanoseconds timeout, std::uint64_t seen) override {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return stopped_ || endpoint_.generation != seen; });
        return stopped_;
    }
    // The port's listener is the server's for the first `checks` questions
    // about it, someone else's after that.
    void foreign_after(std::uint16_t port, int checks) {
        std::lock_guard lock(mutex_);
        foreign_port_ = port;
        checks_left_ = checks;
    }
    bool holds_port(std::uint16_t port) override {
        std::lock_guard lock(mutex_);
        if (port != foreign_port_) return true;
        return checks_left_-- > 0;
    }
    void endpoint_lost(std::uint64_t seen) override {
        std::lock_guard lock(mutex_);
        if (endpoint_.generation != seen || !endpoint_.port) return;
        lost_.push_back(*endpoint_.port);
        ++endpoint_.generation;
        endpoint_.port.reset();
        cv_.notify_all();
    }
    std::vector<std::uint16_t> lost() const {
        std::lock_guard lock(mutex_);
        return lost_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    sidecar::ServerEndpoint endpoint_;
    bool stopped_ = false;
    std::uint16_t foreign_port_ = 0;
    int checks_left_ = 0;
    std::vector<std::uint16_t> lost_;
};

TrayStatus answer(bool problems) {
    TrayStatus status;
    status.has_problems = problems;
    return status;
}

TEST(StatusPollerEndpoint, PollsOnlyTheCurrentPortAndDropsAnswersFromAFormerOne) {
    testing::TempDir data_dir;
    auto signal = std::make_shared<EndpointSignal>();
    std::mutex mutex;
    std::vector<std::string> urls;
    std::vector<TrayPicture> icons;

    PollerState state;
    state.stop = signal;
    state.marker_dir = data_dir.path() / "release-notified";
    state.port = 9999;  // unused when following the endpoint
    state.follow_endpoint = true;
    state.interval = 1h;  // only a change of the endpoint ends a wait

    PollerHooks hooks;
    hooks.fetch = [&](const std::string& url, const std::function<bool()>&) {
        // The server on 1111 goes away while its answer is on the way.
        const bool former = url.find(":1111/") != std::string::npos;
        if (former) signal->set_port(std::nullopt);
        std::lock_guard lock(mutex);
        urls.push_back(url);
        return Result<TrayStatus>::ok(answer(former));
    };
    hooks.set_icon = [&](TrayPicture picture) {
        std::lock_guard lock(mutex);
        icons.push_back(picture);
    };
    hooks.notify = [](const std::string&, const std::string&) {};

    std::thread poller([&] { run_status_poller(state, hooks); });
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return urls.size();
    };
    const auto icon_count = [&] {
        std::lock_guard lock(mutex);
        return icons.size();
    };

    signal->set_port(1111);
    ASSERT_TRUE(testing::eventually([&] { return count() == 1; }));
    signal->set_port(2222);
    ASSERT_TRUE(testing::eventually([&] { return icon_count() == 1; }));
    signal->stop();
    poller.join();

    EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1:1111/api/tray-status",
                                              "http://127.0.0.1:2222/api/tray-status"}));
    EXPECT_EQ(icons, std::vector<TrayPicture>{TrayPicture::normal}) << "the answer from the former port was applied";
}

// The port stops being the server's (its listener closed, another program
// listening there): before the request is made, or between the check before
// connecting and the one once connected. Either way nothing is sent, the
// answer (there is none) changes nothing, the endpoint is reported lost once,
// and that port is not polled again.
TEST(StatusPollerEndpoint, APortThatIsNoLongerTheServersGetsNoRequestAndIsReportedLost) {
    struct Case {
        const char* name;
        int checks_passed;  // of the port's listener before it turns foreign
        std::size_t connections;
    };
    for (const Case& c : {Case{"before connecting", 0, 0}, Case{"once connected", 1, 1}}) {
        SCOPED_TRACE(c.name);
        testing::TempDir data_dir;
        auto signal = std::make_shared<EndpointSignal>();
        std::mutex mutex;
        std::size_t connections = 0;
        std::vector<std::string> sent;
        std::vector<TrayPicture> icons;

        PollerState state;
        state.stop = signal;
        state.marker_dir = data_dir.path() / "release-notified";
        state.follow_endpoint = true;
        state.interval = 10ms;  // polls again at once, if it would

        PollerHooks hooks;
        hooks.fetch = [&](const std::string& url, const std::function<bool()>& before_send) {
            {
                std::lock_guard lock(mutex);
                ++connections;
            }
            if (!before_send()) return Result<TrayStatus>::fail("refused");
            std::lock_guard lock(mutex);
            sent.push_back(url);
            return Result<TrayStatus>::ok(answer(true));
        };
        hooks.set_icon = [&](TrayPicture picture) {
            std::lock_guard lock(mutex);
            icons.push_back(picture);
        };
        hooks.notify = [](const std::string&, const std::string&) {};

        signal->foreign_after(3333, c.checks_passed);
        signal->set_port(3333);
        std::thread poller([&] { run_status_poller(state, hooks); });
        ASSERT_TRUE(testing::eventually([&] { return !signal->lost().empty(); }));
        // Long enough for polls that should not be: none follows while the
        // endpoint names no port.
        std::this_thread::sleep_for(100ms);
        signal->stop();
        poller.join();

        EXPECT_EQ(signal->lost(), std::vector<std::uint16_t>{3333});
        EXPECT_EQ(connections, c.connections);
        EXPECT_TRUE(sent.empty());
        EXPECT_TRUE(icons.empty());
    }
}

}  // namespace
}  // namespace nimbel::tray
