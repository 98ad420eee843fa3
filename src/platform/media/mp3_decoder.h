#pragma once

#include <cstdint>
#include <span>

#include "src/common/result.h"
#include "src/platform/media/pcm_audio.h"

namespace nimbel::platform {

// Decodes an MP3 file held in memory into interleaved signed 16-bit samples at
// the stream's own rate and channel count. Encoder delay and padding recorded
// in a LAME/Xing header are removed. Fails when the data holds no MPEG audio
// or the stream is damaged. Safe to call from any thread.
nimbel::Result<PcmAudio> decode_mp3(std::span<const std::uint8_t> data);

}  // namespace nimbel::platform
