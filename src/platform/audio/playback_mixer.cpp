/*
 * Merges overlapping sounds into one 16-bit stream: each buffer keeps its own read position, and
 * mix sums the next stretch of all of them, so successive calls continue where the last one
 * stopped.
 */
#include "src/platform/audio/playback_mixer.h"

#include <algorithm>
#include <limits>

namespace nimbel::platform {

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

    // Sums are kept in 32 bits so that loud overlaps reach the clamp intact: 30000 + 10000 gives
    // 40000, which is written as 32767.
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

    // A tail shorter than one frame goes too: it yields 0 frames above and could keep empty()
    // false for good.
    queues_.remove_if([channels](const Queue& queue) { return queue.samples.size() - queue.position < channels; });
}

}  // namespace nimbel::platform
