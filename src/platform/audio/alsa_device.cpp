#include "src/platform/audio/audio_output.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <mutex>

namespace nimbel::platform {
namespace {

constexpr int wanted_rate = 44100;
constexpr int wanted_channels = 2;
// The buffering asked of ALSA, in microseconds: 100,000 is 4,410 frames at 44,100 Hz.
constexpr unsigned int latency_us = 100000;

struct PcmDeleter {
    void operator()(snd_pcm_t* pcm) const {
        // Discards frames still queued, so that closing does not play them out first.
        snd_pcm_drop(pcm);
        snd_pcm_close(pcm);
    }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmDeleter>;

// alsa-lib prints its own diagnostics to standard error; failures are
// reported through our results instead.
extern "C" void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

class AlsaDevice final : public AudioDevice {
public:
    AlsaDevice(PcmHandle pcm, int rate, int channels) : pcm_(std::move(pcm)), rate_(rate), channels_(channels) {}

    int rate() const override { return rate_; }
    int channels() const override { return channels_; }

    nimbel::Status write(std::span<const std::int16_t> interleaved) override {
        const auto frame_size = static_cast<std::size_t>(channels_);
        std::size_t done = 0;
        // Counts whole frames only: five stereo samples give two frames, and the fifth sample is
        // not written.
        const std::size_t frames = interleaved.size() / frame_size;
        while (done < frames) {
            // ALSA counts in frames but the pointer moves in samples, so after 300 stereo frames
            // the next write starts at sample 600. A write may take fewer frames than offered,
            // hence the loop.
            const snd_pcm_sframes_t written =
                snd_pcm_writei(pcm_.get(), interleaved.data() + done * frame_size, frames - done);
            if (written >= 0) {
                done += static_cast<std::size_t>(written);
                continue;
            }
            // Recovers from an underrun, a suspend or an interrupted call, after which the loop
            // offers the same frames again because `done` has not moved. Other errors come back
            // negative and end the write. The final 1 keeps the recovery from printing messages.
            const int recovered = snd_pcm_recover(pcm_.get(), static_cast<int>(written), 1);
            if (recovered < 0) {
                return nimbel::Status::fail(snd_strerror(recovered));
            }
        }
        return nimbel::Status::ok();
    }

    void finish() override {
        // Draining waits for the queued frames and leaves the PCM stopped; preparing it again is
        // what lets the next write start.
        snd_pcm_drain(pcm_.get());
        snd_pcm_prepare(pcm_.get());
    }

private:
    PcmHandle pcm_;
    int rate_;
    int channels_;
};

}  // namespace

nimbel::Result<std::unique_ptr<AudioDevice>> open_alsa_device(const std::string& name) {
    using R = nimbel::Result<std::unique_ptr<AudioDevice>>;
    static std::once_flag quiet;
    std::call_once(quiet, [] { snd_lib_error_set_handler(&quiet_alsa_errors); });

    // Opened without waiting for a device another program holds (it fails
    // at once instead), then switched to blocking writes for the output's
    // own thread.
    snd_pcm_t* raw = nullptr;
    if (const int error = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); error < 0) {
        return R::fail(snd_strerror(error));
    }
    PcmHandle pcm(raw);
    if (const int error = snd_pcm_nonblock(pcm.get(), 0); error < 0) return R::fail(snd_strerror(error));
    if (const int error = snd_pcm_set_params(pcm.get(), SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED,
                                             wanted_channels, wanted_rate, 1, latency_us);
        error < 0) {
        return R::fail(snd_strerror(error));
    }

    // Read back what the device settled on; the mixer works at that format.
    snd_pcm_hw_params_t* params = nullptr;
    snd_pcm_hw_params_alloca(&params);
    unsigned int rate = wanted_rate;
    unsigned int channels = wanted_channels;
    if (snd_pcm_hw_params_current(pcm.get(), params) == 0) {
        int dir = 0;
        if (snd_pcm_hw_params_get_rate(params, &rate, &dir) < 0) rate = wanted_rate;
        if (snd_pcm_hw_params_get_channels(params, &channels) < 0) channels = wanted_channels;
    }
    return R::ok(std::make_unique<AlsaDevice>(std::move(pcm), static_cast<int>(rate), static_cast<int>(channels)));
}

}  // namespace nimbel::platform
