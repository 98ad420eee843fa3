#pragma once

#include "src/common/result.h"
#include "src/platform/media/pcm_audio.h"

namespace nimbel::platform {

// `sound` at `rate` frames per second with `channels` channels. Mono spreads
// to every channel, any layout folds to mono by averaging, and rates are
// changed by linear interpolation; other channel changes are refused.
nimbel::Result<PcmAudio> convert_pcm(PcmAudio sound, int rate, int channels);

}  // namespace nimbel::platform
