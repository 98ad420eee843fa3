#pragma once

#include <memory>

namespace nimbel::tray {

// The alert sound player the status poller owns for its whole life.
class AlertSound {
public:
    virtual ~AlertSound() = default;
    // Starts the compiled-in alert sound once and returns at once; it plays on
    // in the background, alongside any sound still playing. Failures are silent.
    virtual void play() = 0;
};

// Opens the default audio output for the alert sound. When it cannot be
// opened, writes "[tray] no audio output available, notifications will be
// silent: <error>" to standard error and returns null.
std::unique_ptr<AlertSound> open_alert_sound();

}  // namespace nimbel::tray
