#include "src/tray/alert_sound.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "resources/embedded.h"
#include "src/common/fd_io.h"
#include "src/platform/audio/audio_output.h"
#include "src/platform/media/mp3_decoder.h"

namespace nimbel::tray {
namespace {

using SoundResult = Result<std::unique_ptr<AlertSound>>;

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

SoundResult open_default_output() {
    auto output = platform::AudioOutput::open_default();
    if (!output) return SoundResult::fail(output.error());
    return SoundResult::ok(std::make_unique<OutputAlertSound>(std::move(output).value()));
}

// What the opening thread hands over, shared by it and the player.
struct PendingOpen {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<SoundResult> outcome;  // guarded by mutex
};

// A player whose device had not opened in time: silent until it has.
class LateAlertSound final : public AlertSound {
public:
    explicit LateAlertSound(std::shared_ptr<PendingOpen> pending) : pending_(std::move(pending)) {}

    void play() override {
        if (pending_) {
            std::unique_lock lock(pending_->mutex, std::try_to_lock);
            if (!lock.owns_lock() || !pending_->outcome) return;
            if (pending_->outcome->has_value()) sound_ = std::move(*pending_->outcome).value();
            lock.unlock();
            pending_.reset();
        }
        if (sound_) sound_->play();
    }

private:
    std::shared_ptr<PendingOpen> pending_;  // until the open has finished
    std::unique_ptr<AlertSound> sound_;
};

void report_failure(const std::string& error) {
    write_stderr_line("[tray] no audio output available, notifications will be silent: " + error + "\n");
}

}  // namespace

std::unique_ptr<AlertSound> open_alert_sound() {
    return open_alert_sound_with(open_default_output, alert_sound_open_limit);
}

std::unique_ptr<AlertSound> open_alert_sound_with(std::function<SoundResult()> open, std::chrono::milliseconds limit) {
    auto pending = std::make_shared<PendingOpen>();
    try {
        // Detached: an open that never returns keeps only this thread.
        std::thread([pending, open = std::move(open)]() noexcept {
            std::optional<SoundResult> outcome;
            try {
                outcome.emplace(open());
            } catch (...) {
                outcome.emplace(SoundResult::fail("the audio output could not be opened"));
            }
            std::lock_guard lock(pending->mutex);
            pending->outcome = std::move(outcome);
            pending->done.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        report_failure(error.what());
        return nullptr;
    }
    std::unique_lock lock(pending->mutex);
    if (!pending->done.wait_for(lock, limit, [&] { return pending->outcome.has_value(); })) {
        lock.unlock();
        const std::string shown = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                            : std::to_string(limit.count()) + " ms";
        write_stderr_line("[tray] the audio output did not open within " + shown +
                          "; alerts are silent until it does\n");
        return std::make_unique<LateAlertSound>(std::move(pending));
    }
    SoundResult outcome = std::move(*pending->outcome);
    pending->outcome.reset();
    lock.unlock();
    if (!outcome) {
        report_failure(outcome.error());
        return nullptr;
    }
    return std::move(outcome).value();
}

}  // namespace nimbel::tray
