#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "src/platform/audio/audio_output.h"
#include "tests/tray/alerts_test_support.h"

namespace nimbel::platform {
namespace {

using namespace std::chrono_literals;
using tray::testing::eventually;

PcmAudio constant(std::int16_t value, std::size_t frames, int rate = 44100, int channels = 2) {
    return PcmAudio{std::vector<std::int16_t>(frames * static_cast<std::size_t>(channels), value), rate, channels};
}

TEST(PlaybackMixer, SumsOverlappingQueuesWithSaturation) {
    PlaybackMixer mixer(1);
    mixer.add({100, 200, 30000, -30000});
    mixer.add({1, 2, 30000, -30000, 7, 8});
    std::vector<std::int16_t> out;
    mixer.mix(3, out);
    // The third sum is 30000 + 30000 = 60000, which must clamp to 32767; plain 16-bit arithmetic
    // would wrap to a negative sample, heard as a click.
    EXPECT_EQ(out, (std::vector<std::int16_t>{101, 202, 32767}));
    mixer.mix(3, out);
    EXPECT_EQ(out, (std::vector<std::int16_t>{-32768, 7, 8}));  // the short queue has ended
    EXPECT_TRUE(mixer.empty());
    mixer.mix(3, out);
    EXPECT_TRUE(out.empty());
}

TEST(PlaybackMixer, EmptySoundAddsNoQueue) {
    PlaybackMixer mixer(2);
    mixer.add({});
    EXPECT_TRUE(mixer.empty());
}

TEST(PcmConvert, ChannelsAndRates) {
    auto same = convert_pcm(PcmAudio{{1, 2, 3, 4}, 44100, 2}, 44100, 2);
    ASSERT_TRUE(same);
    EXPECT_EQ(same.value().samples, (std::vector<std::int16_t>{1, 2, 3, 4}));

    auto spread = convert_pcm(PcmAudio{{5, -6}, 44100, 1}, 44100, 2);
    ASSERT_TRUE(spread);
    EXPECT_EQ(spread.value().samples, (std::vector<std::int16_t>{5, 5, -6, -6}));
    EXPECT_EQ(spread.value().channels, 2);

    auto folded = convert_pcm(PcmAudio{{10, 20, -32768, -32768}, 44100, 2}, 44100, 1);
    ASSERT_TRUE(folded);
    // Folding averages each frame: (10 + 20) / 2 = 15. The second frame sums to -65536 before
    // halving, so the sum needs more than 16 bits.
    EXPECT_EQ(folded.value().samples, (std::vector<std::int16_t>{15, -32768}));

    auto doubled = convert_pcm(PcmAudio{{0, 100, 200}, 22050, 1}, 44100, 1);
    ASSERT_TRUE(doubled);
    EXPECT_EQ(doubled.value().rate, 44100);
    // Output frames fall at half steps of the input, so 50 and 150 are interpolated. The last one
    // lies beyond the final input sample and repeats 200.
    EXPECT_EQ(doubled.value().samples, (std::vector<std::int16_t>{0, 50, 100, 150, 200, 200}));

    auto halved = convert_pcm(constant(7, 48000, 48000), 24000, 2);
    ASSERT_TRUE(halved);
    EXPECT_EQ(halved.value().frames(), 24000u);

    EXPECT_FALSE(convert_pcm(PcmAudio{{1, 2, 3, 4, 5, 6}, 44100, 6}, 44100, 2));
    EXPECT_FALSE(convert_pcm(PcmAudio{{1, 2, 3}, 44100, 2}, 44100, 2));  // half a frame
    EXPECT_FALSE(convert_pcm(PcmAudio{{1}, 0, 1}, 44100, 2));
}

// A device that takes frames at real-time pace, like a sound card, and keeps
// everything it was given.
class PacedDevice final : public AudioDevice {
public:
    // Shared with the test so that it outlives the device, which the output owns and destroys. The
    // flag is atomic because the destructor sets it without the mutex.
    struct Log {
        std::mutex mutex;
        std::vector<std::int16_t> samples;
        int finishes = 0;
        std::atomic<bool> destroyed{false};
    };
    explicit PacedDevice(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    ~PacedDevice() override { log_->destroyed = true; }
    int rate() const override { return 44100; }
    int channels() const override { return 2; }
    Status write(std::span<const std::int16_t> data) override {
        // Two samples make a frame, so 882 samples sleep 10000 microseconds. The sleep comes
        // before the lock so that the test can read the log meanwhile.
        std::this_thread::sleep_for(std::chrono::microseconds(data.size() / 2 * 1000000 / 44100));
        std::lock_guard lock(log_->mutex);
        log_->samples.insert(log_->samples.end(), data.begin(), data.end());
        return Status::ok();
    }
    void finish() override {
        std::lock_guard lock(log_->mutex);
        ++log_->finishes;
    }

private:
    std::shared_ptr<Log> log_;
};

std::size_t frames_written(PacedDevice::Log& log) {
    std::lock_guard lock(log.mutex);
    return log.samples.size() / 2;
}

TEST(AudioOutput, LaterSoundPlaysAlongsideOneStillPlaying) {
    auto log = std::make_shared<PacedDevice::Log>();
    auto output = AudioOutput::on_device(std::make_unique<PacedDevice>(log));
    const std::size_t length = 2 * 44100;  // two seconds each
    ASSERT_TRUE(output->play(constant(1000, length)));
    ASSERT_TRUE(eventually([&] { return frames_written(*log) >= 44100 / 2; }));
    ASSERT_TRUE(output->play(constant(2000, length)));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(log->mutex);
        return log->finishes >= 1;
    }));
    // Leaves time for a stray second finish to show up before the count is checked.
    std::this_thread::sleep_for(200ms);
    // Declared after the output, so it is released before the output is destroyed; the device's
    // methods take the same mutex.
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->finishes, 1);  // one continuous stretch of sound
    const std::size_t total = log->samples.size() / 2;
    // One after the other would be four seconds; mixed, the second ends about
    // 2.5 s in.
    EXPECT_GT(total, length);
    EXPECT_LT(total, 44100u * 33 / 10);
    EXPECT_EQ(log->samples.front(), 1000);
    EXPECT_EQ(log->samples.back(), 2000);
    const auto mixed = std::count(log->samples.begin(), log->samples.end(), 3000);
    EXPECT_GT(mixed, 0);
    // The overlap is both lengths minus what was written. With 110250 frames in total it is 176400
    // - 110250 = 66150 frames, or 132300 samples of 1000 + 2000.
    EXPECT_EQ(static_cast<std::size_t>(mixed), 2 * (2 * length - total));  // overlap, both channels
}

TEST(AudioOutput, IdleOutputWritesNothingAndWakesForTheNextSound) {
    auto log = std::make_shared<PacedDevice::Log>();
    auto output = AudioOutput::on_device(std::make_unique<PacedDevice>(log));
    ASSERT_TRUE(output->play(constant(5, 4410)));
    ASSERT_TRUE(eventually([&] { return frames_written(*log) == 4410; }));
    // The sound lasts 0.1 s, so an output that padded with silence would have raised the count by
    // now.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(frames_written(*log), 4410u);  // no silence while idle
    ASSERT_TRUE(output->play(constant(6, 4410, 44100, 1)));  // mono is spread to stereo
    ASSERT_TRUE(eventually([&] { return frames_written(*log) == 8820; }));
    EXPECT_FALSE(output->play(PcmAudio{{1, 2, 3, 4, 5, 6}, 44100, 3}));
}

TEST(AudioOutput, DestructionCutsWhatStillPlays) {
    auto log = std::make_shared<PacedDevice::Log>();
    auto output = AudioOutput::on_device(std::make_unique<PacedDevice>(log));
    ASSERT_TRUE(output->play(constant(9, 44100 * 10)));
    ASSERT_TRUE(eventually([&] { return frames_written(*log) > 0; }));
    const auto start = std::chrono::steady_clock::now();
    // Ten seconds were queued, so returning within two proves that the rest is dropped rather than
    // played out.
    output.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(log->destroyed);
    EXPECT_LT(frames_written(*log), 44100u * 5);
}

}  // namespace
}  // namespace nimbel::platform
