#include "src/platform/audio/audio_output.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace nimbel::platform {
namespace {

// Expects one side to be mono: a single channel is copied to every output channel, or all input
// channels are averaged into one.
PcmAudio convert_channels(const PcmAudio& sound, int channels) {
    PcmAudio out;
    out.rate = sound.rate;
    out.channels = channels;
    const std::size_t frames = sound.frames();
    out.samples.resize(frames * static_cast<std::size_t>(channels));
    const auto in_channels = static_cast<std::size_t>(sound.channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::int16_t* in = &sound.samples[f * in_channels];
        std::int16_t* dst = &out.samples[f * static_cast<std::size_t>(channels)];
        if (sound.channels == 1) {
            for (int c = 0; c < channels; ++c) dst[c] = in[0];
        } else {  // to mono
            std::int32_t sum = 0;
            for (std::size_t c = 0; c < in_channels; ++c) sum += in[c];
            // The sum is 32 bits wide so that adding samples does not overflow 16 bits. Division
            // truncates toward zero: -3 and -4 average to -3.
            dst[0] = static_cast<std::int16_t>(sum / static_cast<std::int32_t>(in_channels));
        }
    }
    return out;
}

PcmAudio convert_rate(const PcmAudio& sound, int rate) {
    PcmAudio out;
    out.rate = rate;
    out.channels = sound.channels;
    const std::size_t in_frames = sound.frames();
    const auto channels = static_cast<std::size_t>(sound.channels);
    // Multiplies in 64 bits before dividing and rounds down: 1,000 frames from 48,000 to 44,100 Hz
    // give 918.
    const auto out_frames = static_cast<std::size_t>(
        (static_cast<std::uint64_t>(in_frames) * static_cast<std::uint64_t>(rate)) / static_cast<std::uint64_t>(sound.rate));
    out.samples.resize(out_frames * channels);
    const double step = static_cast<double>(sound.rate) / rate;
    for (std::size_t f = 0; f < out_frames; ++f) {
        // Linear interpolation between neighbouring input frames. From 48,000 to 44,100 Hz the
        // step is about 1.088, so output frame 10 sits at 10.884: input frame 10 with a weight of
        // 0.884 towards frame 11.
        const double position = static_cast<double>(f) * step;
        const auto index = static_cast<std::size_t>(position);
        const double weight = position - static_cast<double>(index);
        // The last input frame has no successor and is paired with itself.
        const std::size_t next = index + 1 < in_frames ? index + 1 : index;
        for (std::size_t c = 0; c < channels; ++c) {
            const double a = sound.samples[index * channels + c];
            const double b = sound.samples[next * channels + c];
            out.samples[f * channels + c] = static_cast<std::int16_t>(std::lround(a + (b - a) * weight));
        }
    }
    return out;
}

}  // namespace

nimbel::Result<PcmAudio> convert_pcm(PcmAudio sound, int rate, int channels) {
    using R = nimbel::Result<PcmAudio>;
    if (sound.rate <= 0 || sound.channels <= 0 || rate <= 0 || channels <= 0) {
        return R::fail("invalid sound format");
    }
    if (sound.samples.size() % static_cast<std::size_t>(sound.channels) != 0) {
        return R::fail("sound data does not hold whole frames");
    }
    if (sound.channels != channels) {
        // Only conversions from or to mono are supported; six channels on a stereo device are
        // refused.
        if (sound.channels != 1 && channels != 1) {
            return R::fail("cannot play " + std::to_string(sound.channels) + " channels on " +
                           std::to_string(channels));
        }
        sound = convert_channels(sound, channels);
    }
    if (sound.rate != rate && sound.frames() > 0) {
        sound = convert_rate(sound, rate);
    }
    // An empty sound skips the rate conversion, so its rate is set here.
    sound.rate = rate;
    return R::ok(std::move(sound));
}

}  // namespace nimbel::platform
