#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "src/common/result.h"

namespace nimbel::tray {

// The alert sound player the status poller owns for its whole life.
class AlertSound {
public:
    virtual ~AlertSound() = default;
    // Starts the compiled-in alert sound once and returns at once; it plays on
    // in the background, alongside any sound still playing. Failures are silent.
    virtual void play() = 0;
};

// How long the poller waits for the audio device to open before it goes on
// without it.
inline constexpr std::chrono::seconds alert_sound_open_limit{3};

// Opens the default audio output for the alert sound, as
// open_alert_sound_with(the default ALSA output, alert_sound_open_limit).
std::unique_ptr<AlertSound> open_alert_sound();

// Runs `open` on a thread of its own and waits for it at most `limit`, so that
// a device that blocks (a sound server that hangs, a file device whose reader
// is gone) never holds up whoever asked. When `open` fails in time, writes
// "[tray] no audio output available, notifications will be silent: <error>"
// to standard error and returns null. When it has not finished by then,
// writes "[tray] the audio output did not open within <limit>; alerts are
// silent until it does" (the limit as "3 s", or "250 ms" when not whole
// seconds) and returns a player that stays silent until the
// open finishes, and plays from then on if it succeeded (a failure then is
// not reported). When no thread can be started, the failure line with the
// reason.
std::unique_ptr<AlertSound> open_alert_sound_with(std::function<Result<std::unique_ptr<AlertSound>>()> open,
                                                  std::chrono::milliseconds limit);

}  // namespace nimbel::tray
