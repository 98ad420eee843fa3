#pragma once

#include <cstdint>
#include <vector>

namespace nimbel::platform {

// Decoded sound: interleaved signed 16-bit samples.
struct PcmAudio {
    std::vector<std::int16_t> samples;  // frames * channels values
    int rate = 0;                       // frames per second
    int channels = 0;

    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

}  // namespace nimbel::platform
