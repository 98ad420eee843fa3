#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "src/common/result.h"
#include "src/platform/media/pcm_audio.h"

namespace nimbel::platform {

// An opened output device in interleaved signed 16-bit samples. Used by one
// thread at a time. Destroying it stops at once, dropping what it still holds.
class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    virtual int rate() const = 0;
    virtual int channels() const = 0;
    // Blocks until the device has taken every frame.
    virtual nimbel::Status write(std::span<const std::int16_t> interleaved) = 0;
    // Lets what was written play out, then leaves the device ready for more.
    virtual void finish() = 0;
};

// Opens the ALSA playback PCM `name` for 44,100 Hz stereo S16 (ALSA converts
// when the hardware differs). Errors carry snd_strerror's text.
nimbel::Result<std::unique_ptr<AudioDevice>> open_alsa_device(const std::string& name);

// `sound` at `rate` frames per second with `channels` channels. Mono spreads
// to every channel, any layout folds to mono by averaging, and rates are
// changed by linear interpolation; other channel changes are refused.
nimbel::Result<PcmAudio> convert_pcm(PcmAudio sound, int rate, int channels);

// Playback queues that play at the same time: each sound is one queue, and
// every mixed chunk is the saturating sum of what each queue holds at that
// point. All sounds share the channel count given at construction.
class PlaybackMixer {
public:
    explicit PlaybackMixer(int channels) : channels_(channels) {}

    void add(std::vector<std::int16_t> interleaved);
    bool empty() const { return queues_.empty(); }

    // Mixes up to `max_frames` frames into `out` (resized to the frames
    // produced: the longest remainder of any queue, capped) and drops the
    // queues that have played to their end.
    void mix(std::size_t max_frames, std::vector<std::int16_t>& out);

private:
    struct Queue {
        std::vector<std::int16_t> samples;
        std::size_t position = 0;  // in samples
    };
    int channels_;
    std::list<Queue> queues_;
};

// One opened output device and the thread that feeds it. Every play() starts a
// playback queue of its own; all active queues are mixed into the device, so
// sounds overlap. With no queue active the thread sleeps. Destroying the
// output stops the thread and closes the device, cutting what still plays.
class AudioOutput {
public:
    // The system's "default" ALSA device. SIGPIPE stays blocked on the
    // calling thread (and so on the output's thread).
    static nimbel::Result<std::unique_ptr<AudioOutput>> open_default();
    // Runs on an already opened device.
    static std::unique_ptr<AudioOutput> on_device(std::unique_ptr<AudioDevice> device);

    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;
    ~AudioOutput();

    // Queues `sound` at full volume and returns without waiting for it.
    // Fails when its format cannot be brought to the device's.
    nimbel::Status play(PcmAudio sound);

private:
    explicit AudioOutput(std::unique_ptr<AudioDevice> device);
    void run() noexcept;

    std::unique_ptr<AudioDevice> device_;
    std::mutex mutex_;
    std::condition_variable wake_;
    PlaybackMixer mixer_;   // guarded by mutex_
    bool stopping_ = false; // guarded by mutex_
    std::thread thread_;    // last: starts once everything above exists
};

}  // namespace nimbel::platform
