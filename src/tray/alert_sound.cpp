/*
 * Plays a compiled-in MP3 through one audio output. The output is opened once by the factory and
 * reused by each play, while the MP3 is decoded anew every time.
 */
#include "src/tray/alert_sound.h"

#include <string>

#include "resources/embedded.h"
#include "src/platform/audio/audio_output.h"
#include "src/platform/media/mp3_decoder.h"
#include "src/common/fd_io.h"

namespace nimbel::tray {
namespace {

class OutputAlertSound final : public AlertSound {
public:
    explicit OutputAlertSound(std::unique_ptr<platform::AudioOutput> output) : output_(std::move(output)) {}

    void play() override {
        // Decoded afresh each time: the sound is short and rarely played.
        auto sound = platform::decode_mp3(resources::alert_sound_mp3());
        // A decoding failure ends the call quietly, so the caller gets no sound and no error.
        if (!sound) return;
        (void)output_->play(std::move(sound).value());
    }

private:
    std::unique_ptr<platform::AudioOutput> output_;
};

}  // namespace

std::unique_ptr<AlertSound> open_alert_sound() {
    auto output = platform::AudioOutput::open_default();
    // Null tells the caller to go on without sound.
    if (!output) {
        write_stderr_line("[tray] no audio output available, notifications will be silent: " + output.error() + "\n");
        return nullptr;
    }
    return std::make_unique<OutputAlertSound>(std::move(output).value());
}

}  // namespace nimbel::tray
