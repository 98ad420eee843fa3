#pragma once

#include <cstdint>
#include <span>

#include "src/common/result.h"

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

}  // namespace nimbel::platform
