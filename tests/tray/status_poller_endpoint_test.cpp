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

// Combines the stop flag and the server endpoint under one mutex and one condition variable, so a
// single wait can end for either reason.
class EndpointSignal final : public sidecar::ShutdownSignal {
public:
    void set_port(std::optional<std::uint16_t> port) {
        std::lock_guard lock(mutex_);
        // Raised on every call, even for an unchanged port, and under the same lock as the port,
        // so a reader gets a matching pair.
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
        // A plain wait would sleep through a port change. Returning true also ends the poller, so
        // the test fails instead of hanging for the hour-long interval.
        ADD_FAILURE() << "a poller that follows the endpoint must wait for its changes too";
        return true;
    }
    sidecar::ServerEndpoint server_endpoint() const override {
        std::lock_guard lock(mutex_);
        return endpoint_;
    }
    bool wait_for_change_or_stop(std::chrono::nanoseconds timeout, std::uint64_t seen) override {
        std::unique_lock lock(mutex_);
        // Comparing with the generation the caller last saw catches a change made between its read
        // of the endpoint and this wait; the predicate is then true at once. A change or a
        // time-out returns false, a stop true.
        cv_.wait_for(lock, timeout, [&] { return stopped_ || endpoint_.generation != seen; });
        return stopped_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    sidecar::ServerEndpoint endpoint_;
    bool stopped_ = false;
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
    hooks.fetch = [&](const std::string& url) {
        // The server on 1111 goes away while its answer is on the way.
        const bool former = url.find(":1111/") != std::string::npos;
        // Done before taking the test's mutex, so the signal's lock and this one are not held
        // together.
        if (former) signal->set_port(std::nullopt);
        std::lock_guard lock(mutex);
        urls.push_back(url);
        // The two ports answer differently: 1111 reports problems, 2222 none. An applied answer
        // from 1111 would therefore appear as a problem picture.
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
    // The hook records the URL after withdrawing the port, so a count of 1 proves the withdrawal
    // is done and cannot overwrite the 2222 set next.
    ASSERT_TRUE(testing::eventually([&] { return count() == 1; }));
    signal->set_port(2222);
    ASSERT_TRUE(testing::eventually([&] { return icon_count() == 1; }));
    signal->stop();
    poller.join();

    // The poller thread has been joined, so these reads need no lock.
    EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1:1111/api/tray-status",
                                              "http://127.0.0.1:2222/api/tray-status"}));
    EXPECT_EQ(icons, std::vector<TrayPicture>{TrayPicture::normal}) << "the answer from the former port was applied";
}

}  // namespace
}  // namespace nimbel::tray
