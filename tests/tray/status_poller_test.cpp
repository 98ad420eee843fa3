#include "src/tray/status_poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "src/common/startup_error.h"
#include "tests/tray/alerts_test_support.h"

namespace nimbel::tray {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

// A stop signal the test sets by hand, or that reports shutdown from the
// n-th wait on.
class FakeSignal final : public sidecar::ShutdownSignal {
public:
    // Zero means no automatic stop; the test then has to call trigger.
    explicit FakeSignal(int stop_at_wait = 0) : stop_at_wait_(stop_at_wait) {}

    void trigger() {
        {
            // The flag changes under the waiters' mutex; otherwise a waiter could check it, miss
            // the notification and sleep out its full time.
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        cv_.notify_all();
    }
    bool is_shutting_down() const override {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    bool wait_or_stop(std::chrono::nanoseconds timeout) override {
        std::unique_lock lock(mutex_);
        waits_.push_back(timeout);
        // The current wait is already recorded, so it counts. With 3, the first two waits time out
        // and return false, and the third returns true without sleeping.
        if (stop_at_wait_ > 0 && static_cast<int>(waits_.size()) >= stop_at_wait_) stopped_ = true;
        cv_.wait_for(lock, timeout, [this] { return stopped_; });
        return stopped_;
    }
    std::vector<std::chrono::nanoseconds> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
    int stop_at_wait_;
    std::vector<std::chrono::nanoseconds> waits_;
};

// Without a marker the status carries problems but no new-problem time, which changes the picture
// and raises no alert.
TrayStatus answer(bool problems, std::optional<std::string> marker = std::nullopt, bool sound = true) {
    TrayStatus status;
    status.has_problems = problems;
    status.problem_domains = {"a.example"};
    status.last_new_problem_at = std::move(marker);
    status.notifications_sound_enabled = sound;
    return status;
}

Result<TrayStatus> failed() { return Result<TrayStatus>::fail("connection refused"); }

// Records everything the poller does; answers from a script.
struct Harness {
    // Guards script, urls, icons and events, since the poller may run on a thread of its own.
    std::mutex mutex;
    // Entries are functions, not ready results, so one can act while its request is in flight,
    // such as starting the shutdown.
    std::deque<std::function<Result<TrayStatus>()>> script;
    std::vector<std::string> urls;
    std::vector<TrayPicture> icons;
    std::vector<std::string> events;  // notifications and sounds, in order
    std::atomic<int> plays{0};
    int sound_opened = 0;
    TempDir data_dir;

    PollerState state(std::shared_ptr<sidecar::ShutdownSignal> stop) {
        PollerState s;
        s.stop = std::move(stop);
        // Only a path: the directory does not exist until something creates it, which lets a test
        // take its absence as proof that no release was recorded.
        s.marker_dir = data_dir.path() / "release-notified";
        s.port = 8123;
        // Short enough for the waits to time out quickly; tests that must stay inside a wait raise
        // it to an hour.
        s.interval = 1ms;
        return s;
    }

    void add(Result<TrayStatus> result) {
        std::lock_guard lock(mutex);
        script.push_back([r = std::move(result)] { return r; });
    }

    PollerHooks hooks() {
        PollerHooks h;
        h.fetch = [this](const std::string& url, const std::function<bool()>&) {
            std::function<Result<TrayStatus>()> next;
            {
                std::lock_guard lock(mutex);
                urls.push_back(url);
                if (script.empty()) return failed();
                next = std::move(script.front());
                script.pop_front();
            }
            return next();
        };
        h.set_icon = [this](TrayPicture picture) {
            std::lock_guard lock(mutex);
            icons.push_back(picture);
        };
        h.notify = [this](const std::string&, const std::string& body) {
            std::lock_guard lock(mutex);
            events.push_back(body);
        };
        h.open_sound = [this]() -> std::unique_ptr<AlertSound> {
            ++sound_opened;
            struct Logged : AlertSound {
                Harness* harness;
                explicit Logged(Harness* h) : harness(h) {}
                void play() override {
                    std::lock_guard lock(harness->mutex);
                    harness->events.push_back("sound");
                    ++harness->plays;
                }
            };
            return std::make_unique<Logged>(this);
        };
        return h;
    }

    std::size_t fetches() {
        std::lock_guard lock(mutex);
        return urls.size();
    }
};

TEST(StatusPoller, StatusUrl) {
    EXPECT_EQ(status_url(8123), "http://127.0.0.1:8123/api/tray-status");
    EXPECT_EQ(status_url(0), "http://127.0.0.1:0/api/tray-status");
    EXPECT_EQ(status_url(65535), "http://127.0.0.1:65535/api/tray-status");
}

TEST(StatusPoller, PictureFollowsEverySuccessfulPollAndFailuresChangeNothing) {
    Harness h;
    h.add(Result<TrayStatus>::ok(answer(true)));
    h.add(Result<TrayStatus>::ok(answer(true)));
    h.add(failed());
    h.add(Result<TrayStatus>::ok(answer(false)));
    h.add(failed());
    auto stop = std::make_shared<FakeSignal>(5);
    run_status_poller(h.state(stop), h.hooks());

    EXPECT_EQ(h.urls, std::vector<std::string>(5, "http://127.0.0.1:8123/api/tray-status"));
    // Five polls give three pictures. The repeated problem is set again, while the two failures
    // neither add nor reset one.
    const std::vector<TrayPicture> expected = {TrayPicture::problem, TrayPicture::problem, TrayPicture::normal};
    EXPECT_EQ(h.icons, expected);
    EXPECT_TRUE(h.events.empty());
    // Opened once for the whole run, even though nothing was played.
    EXPECT_EQ(h.sound_opened, 1);
    // A failed poll waits the same interval as a successful one.
    EXPECT_EQ(stop->waits(), std::vector<std::chrono::nanoseconds>(5, 1ms));
}

TEST(StatusPoller, NothingIsShownUntilTheFirstSuccess) {
    Harness h;
    for (int i = 0; i < 3; ++i) h.add(failed());
    auto stop = std::make_shared<FakeSignal>(3);
    run_status_poller(h.state(stop), h.hooks());
    EXPECT_EQ(h.fetches(), 3u);
    EXPECT_TRUE(h.icons.empty());
}

TEST(StatusPoller, BaselineSurvivesFailuresAndAlertsFlowThrough) {
    Harness h;
    h.add(failed());
    h.add(failed());
    h.add(Result<TrayStatus>::ok(answer(true, "A")));   // baseline, whatever it says
    h.add(failed());
    h.add(Result<TrayStatus>::ok(answer(true, "A")));   // same marker: quiet
    h.add(Result<TrayStatus>::ok(answer(true, "B")));   // new: alert + sound
    h.add(Result<TrayStatus>::ok(answer(true, "C", false)));  // new, silent
    auto stop = std::make_shared<FakeSignal>(7);
    run_status_poller(h.state(stop), h.hooks());
    // B gives a text and a sound, C a text alone, hence three entries. More would mean that the
    // baseline, or its repeat after a failure, had raised an alert.
    EXPECT_EQ(h.events, (std::vector<std::string>{"Проблемы: a.example", "sound", "Проблемы: a.example"}));
}

TEST(StatusPoller, ReleaseAlertFollowsCertificateAlertWithOneSound) {
    Harness h;
    h.add(Result<TrayStatus>::ok(answer(false, "A")));
    TrayStatus both = answer(true, "B");
    // The part from the plus sign on is dropped: 1.4.0+abc is announced as 1.4.0 and filed under
    // that version too.
    both.release = TrayReleaseStatus{"linux-x86_64-deb", "1.4.0+abc", std::nullopt, std::nullopt};
    h.add(Result<TrayStatus>::ok(both));
    h.add(Result<TrayStatus>::ok(both));  // the marker file exists now: no second announcement
    auto stop = std::make_shared<FakeSignal>(3);
    const auto marker = h.data_dir.path() / "release-notified" / "linux-x86_64-deb__1.4.0.notified";
    run_status_poller(h.state(stop), h.hooks());
    // The second answer raises both notifications before its single sound; the third, with the
    // same marker and release, adds nothing.
    EXPECT_EQ(h.events,
              (std::vector<std::string>{"Проблемы: a.example",
                                        "Доступна новая версия 1.4.0 — откройте приложение, чтобы перейти к загрузке.",
                                        "sound"}));
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(StatusPoller, StopsBeforeTheFirstRequestWhenAlreadyShuttingDown) {
    Harness h;
    auto stop = std::make_shared<FakeSignal>();
    stop->trigger();
    run_status_poller(h.state(stop), h.hooks());
    EXPECT_EQ(h.fetches(), 0u);
}

TEST(StatusPoller, DiscardsAnAnswerThatArrivesAfterShutdownBegan) {
    Harness h;
    auto stop = std::make_shared<FakeSignal>();
    h.add(Result<TrayStatus>::ok(answer(true, "A")));
    {
        std::lock_guard lock(h.mutex);
        // Placed ahead of the answer queued above, which must then stay unused: one fetch in
        // total.
        h.script.push_front([stop] {
            stop->trigger();  // shutdown begins while the request is in flight
            TrayStatus s = answer(true, "X");
            s.release = TrayReleaseStatus{"t", "9", std::nullopt, std::nullopt};
            return Result<TrayStatus>::ok(s);
        });
    }
    run_status_poller(h.state(stop), h.hooks());
    EXPECT_EQ(h.fetches(), 1u);
    EXPECT_TRUE(h.icons.empty());
    EXPECT_TRUE(h.events.empty());
    // The poller leaves straight after the late answer, without another wait.
    EXPECT_TRUE(stop->waits().empty());
    // No marker directory means the release in the late answer was not processed either.
    EXPECT_FALSE(std::filesystem::exists(h.data_dir.path() / "release-notified"));
}

TEST(StatusPoller, FirstRequestAtOnceAndShutdownDuringTheWaitEndsItAtOnce) {
    Harness h;
    h.add(Result<TrayStatus>::ok(answer(false)));
    auto stop = std::make_shared<FakeSignal>();
    PollerState state = h.state(stop);
    // An hour ensures that only the trigger can end the wait within the test's time.
    state.interval = std::chrono::hours(1);
    std::atomic<bool> finished{false};
    std::thread poller([&] {
        run_status_poller(std::move(state), h.hooks());
        finished = true;
    });
    // A recorded wait means the first poll is over, so the fetch count read next cannot change
    // until the stop.
    EXPECT_TRUE(eventually([&] { return !stop->waits().empty(); }));
    EXPECT_EQ(h.fetches(), 1u);
    stop->trigger();
    // Checked with a limit before joining, so a poller that ignores the stop is reported before
    // join blocks on it.
    EXPECT_TRUE(eventually([&] { return finished.load(); }, 5s));
    poller.join();
    EXPECT_EQ(h.fetches(), 1u);
    EXPECT_EQ(stop->waits(), std::vector<std::chrono::nanoseconds>{std::chrono::hours(1)});
}

TEST(StatusPoller, DefaultIntervalIsTwentySeconds) {
    PollerState state;
    EXPECT_EQ(state.interval, std::chrono::seconds(20));
}

TEST(StatusPoller, ThrowingHooksDoNotEndThePoller) {
    Harness h;
    h.add(Result<TrayStatus>::ok(answer(true, "A")));
    h.add(Result<TrayStatus>::ok(answer(true, "B")));
    h.add(Result<TrayStatus>::ok(answer(true, "C")));
    PollerHooks hooks = h.hooks();
    int calls = 0;
    auto fetch = hooks.fetch;
    hooks.fetch = [&](const std::string& url, const std::function<bool()>& before_send) -> Result<TrayStatus> {
        if (++calls == 1) throw std::runtime_error("boom");
        return fetch(url, before_send);
    };
    hooks.set_icon = [](TrayPicture) { throw std::runtime_error("tray gone"); };
    hooks.open_sound = []() -> std::unique_ptr<AlertSound> { throw std::runtime_error("no device"); };
    auto stop = std::make_shared<FakeSignal>(4);
    run_status_poller(h.state(stop), hooks);
    EXPECT_EQ(calls, 4);
    // A is the baseline; B and C alert, without sound since none opened.
    EXPECT_EQ(h.events, std::vector<std::string>(2, "Проблемы: a.example"));
}

TEST(StatusPoller, StartsOnADetachedThread) {
    auto h = std::make_shared<Harness>();
    h->add(Result<TrayStatus>::ok(answer(true)));
    auto stop = std::make_shared<FakeSignal>();
    PollerState state = h->state(stop);
    state.interval = std::chrono::hours(1);
    // Moved, because a copy left in the local state would keep the signal alive and the expiry
    // check below could not succeed.
    start_status_poller(std::move(state), h->hooks());
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(h->mutex);
        return h->icons.size() == 1;
    }));
    stop->trigger();
    // The thread holds the stop signal until it ends.
    std::weak_ptr<FakeSignal> watch = stop;
    // With the test's own reference gone, expiry shows that the thread has let go of its copy. The
    // hooks point to the harness without owning it, so the test has to wait for this before
    // returning.
    stop.reset();
    EXPECT_TRUE(eventually([&] { return watch.expired(); }, 5s));
}

}  // namespace
}  // namespace nimbel::tray
