// Opening the alert sound's device on a thread of its own: whoever asks gets
// an answer within the limit, whatever the device does.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "src/tray/alert_sound.h"
#include "tests/tray/alerts_test_support.h"

namespace nimbel::tray {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::StderrCapture;
using SoundResult = Result<std::unique_ptr<AlertSound>>;

class CountingSound final : public AlertSound {
public:
    explicit CountingSound(std::shared_ptr<std::atomic<int>> plays) : plays_(std::move(plays)) {}
    void play() override { ++*plays_; }

private:
    std::shared_ptr<std::atomic<int>> plays_;
};

// An opener that finishes only when the test lets it, the way a device that
// blocks does.
struct HeldOpen {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    bool fails = false;
    std::shared_ptr<std::atomic<int>> plays = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> finished{false};

    void release(bool failing) {
        {
            std::lock_guard lock(mutex);
            released = true;
            fails = failing;
        }
        cv.notify_all();
    }
};

std::function<SoundResult()> held_opener(const std::shared_ptr<HeldOpen>& held) {
    return [held]() -> SoundResult {
        std::unique_lock lock(held->mutex);
        held->cv.wait(lock, [&] { return held->released; });
        const bool fails = held->fails;
        lock.unlock();
        held->finished = true;
        if (fails) return SoundResult::fail("device gone");
        return SoundResult::ok(std::make_unique<CountingSound>(held->plays));
    };
}

TEST(AlertSoundOpen, AnAnswerInTimeIsTheAnswer) {
    struct Case {
        const char* name;
        bool fails;
        const char* line;
    };
    for (const Case& c : {Case{"opened", false, ""},
                          Case{"failed", true,
                               "[tray] no audio output available, notifications will be silent: device gone\n"}}) {
        SCOPED_TRACE(c.name);
        StderrCapture err;
        auto held = std::make_shared<HeldOpen>();
        held->release(c.fails);
        auto sound = open_alert_sound_with(held_opener(held), 60s);
        EXPECT_EQ(sound == nullptr, c.fails);
        if (sound) {
            sound->play();
            EXPECT_EQ(*held->plays, 1);
        }
        EXPECT_EQ(err.text(), c.line);
    }
}

TEST(AlertSoundOpen, ADeviceThatBlocksHoldsUpNobodyAndPlaysOnceItOpens) {
    StderrCapture err;
    auto held = std::make_shared<HeldOpen>();
    // Returns while the open still blocks: nothing waits for the device.
    auto sound = open_alert_sound_with(held_opener(held), 200ms);
    ASSERT_NE(sound, nullptr);
    EXPECT_FALSE(held->finished);
    EXPECT_EQ(err.text(), "[tray] the audio output did not open within 200 ms; alerts are silent until it does\n");
    sound->play();  // silent, at once
    EXPECT_EQ(*held->plays, 0);

    held->release(/*failing=*/false);
    ASSERT_TRUE(eventually([&] { return held->finished.load(); }));
    ASSERT_TRUE(eventually([&] {
        sound->play();
        return *held->plays > 0;
    }));
    EXPECT_EQ(err.text(), "[tray] the audio output did not open within 200 ms; alerts are silent until it does\n");
}

TEST(AlertSoundOpen, ALateFailureStaysSilentWithoutAnotherLine) {
    StderrCapture err;
    auto held = std::make_shared<HeldOpen>();
    auto sound = open_alert_sound_with(held_opener(held), 2s);
    ASSERT_NE(sound, nullptr);
    held->release(/*failing=*/true);
    ASSERT_TRUE(eventually([&] { return held->finished.load(); }));
    for (int i = 0; i < 20; ++i) sound->play();
    EXPECT_EQ(*held->plays, 0);
    EXPECT_EQ(err.text(), "[tray] the audio output did not open within 2 s; alerts are silent until it does\n");
}

}  // namespace
}  // namespace nimbel::tray
