#include "src/platform/audio/audio_output.h"

#include <signal.h>

#include <algorithm>
#include <limits>

namespace nimbel::platform {
namespace {

// About 23 ms at 44,100 Hz, which is also the step at which newly queued sounds join the mix.
constexpr std::size_t chunk_frames = 1024;

}  // namespace

void PlaybackMixer::add(std::vector<std::int16_t> interleaved) {
    if (interleaved.empty()) return;
    queues_.push_back(Queue{std::move(interleaved), 0});
}

void PlaybackMixer::mix(std::size_t max_frames, std::vector<std::int16_t>& out) {
    const auto channels = static_cast<std::size_t>(channels_);
    std::size_t frames = 0;
    for (const Queue& queue : queues_) {
        frames = std::max(frames, (queue.samples.size() - queue.position) / channels);
    }
    frames = std::min(frames, max_frames);
    const std::size_t count = frames * channels;

    std::vector<std::int32_t> sum(count, 0);
    for (Queue& queue : queues_) {
        const std::size_t take = std::min(count, queue.samples.size() - queue.position);
        for (std::size_t i = 0; i < take; ++i) sum[i] += queue.samples[queue.position + i];
        queue.position += take;
    }
    out.resize(count);
    constexpr std::int32_t low = std::numeric_limits<std::int16_t>::min();
    constexpr std::int32_t high = std::numeric_limits<std::int16_t>::max();
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(std::clamp(sum[i], low, high));

    queues_.remove_if([channels](const Queue& queue) { return queue.samples.size() - queue.position < channels; });
}

nimbel::Result<std::unique_ptr<AudioOutput>> AudioOutput::open_default() {
    using R = nimbel::Result<std::unique_ptr<AudioOutput>>;
    // A device whose reader went away (a file device on a pipe) fails the
    // open's writes (its header) and the output thread's, which inherits
    // this thread's mask, instead of ending the process.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    auto device = open_alsa_device("default");
    if (!device) return R::fail(device.error());
    try {
        return R::ok(on_device(std::move(device).value()));
    } catch (const std::system_error& error) {
        return R::fail(error.what());
    }
}

std::unique_ptr<AudioOutput> AudioOutput::on_device(std::unique_ptr<AudioDevice> device) {
    return std::unique_ptr<AudioOutput>(new AudioOutput(std::move(device)));
}

AudioOutput::AudioOutput(std::unique_ptr<AudioDevice> device)
    : device_(std::move(device)), mixer_(device_->channels()), thread_([this] { run(); }) {}

AudioOutput::~AudioOutput() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so the worker cannot miss it between testing its condition and going
        // to sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    // The worker may still be inside a device call, so the device must outlive the join.
    thread_.join();
    device_.reset();
}

nimbel::Status AudioOutput::play(PcmAudio sound) {
    auto converted = convert_pcm(std::move(sound), device_->rate(), device_->channels());
    if (!converted) return nimbel::Status::fail(converted.error());
    {
        std::lock_guard lock(mutex_);
        mixer_.add(std::move(converted.value().samples));
    }
    wake_.notify_all();
    return nimbel::Status::ok();
}

void AudioOutput::run() noexcept {
    try {
        std::vector<std::int16_t> chunk;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !mixer_.empty(); });
            if (stopping_) return;
            mixer_.mix(chunk_frames, chunk);
            // Read before unlocking, since play() may add to the mixer as soon as the mutex is
            // free.
            const bool drained = mixer_.empty();
            lock.unlock();
            (void)device_->write(chunk);  // a failed chunk is lost; the sound goes on
            if (drained) device_->finish();
            lock.lock();
        }
    } catch (...) {
        // Nothing to report to: the output falls silent.
    }
}

}  // namespace nimbel::platform
