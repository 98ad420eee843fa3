#pragma once

#include <memory>
#include <string>

#include "src/common/result.h"
#include "src/platform/audio/audio_device.h"

namespace nimbel::platform {

// Opens the ALSA playback PCM `name` for 44,100 Hz stereo S16 (ALSA converts
// when the hardware differs). Errors carry snd_strerror's text.
nimbel::Result<std::unique_ptr<AudioDevice>> open_alsa_device(const std::string& name);

}  // namespace nimbel::platform
