#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "src/common/result.h"
#include "src/platform/audio/audio_device.h"
#include "src/platform/audio/playback_mixer.h"
#include "src/platform/media/pcm_audio.h"

namespace nimbel::platform {

// One opened output device and the thread that feeds it. Every play() starts a
// playback queue of its own; all active queues are mixed into the device, so
// sounds overlap. With no queue active the thread sleeps. Destroying the
// output stops the thread and closes the device, cutting what still plays.
class AudioOutput {
public:
    // The system's "default" ALSA device.
    static nimbel::Result<std::unique_ptr<AudioOutput>> open_default();
    // Runs on an already opened device.
    static std::unique_ptr<AudioOutput> on_device(std::unique_ptr<AudioDevice> device);

    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;
    ~AudioOutput();

    // Queues `sound` at full volume and returns without waiting for it.
    // Fails when its format cannot be brought to the device's.
    nimbel::Status play(PcmAudio sound);

    int rate() const { return device_->rate(); }
    int channels() const { return device_->channels(); }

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
