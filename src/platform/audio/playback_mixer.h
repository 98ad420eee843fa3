#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

namespace nimbel::platform {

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

}  // namespace nimbel::platform
