#pragma once

#include <functional>
#include <optional>
#include <string>

#include "src/tray/alert_rules.h"
#include "src/tray/alert_sound.h"
#include "src/tray/release_markers.h"
#include "src/tray/tray_status.h"

namespace nimbel::tray {

using NotifyFn = std::function<void(const std::string& title, const std::string& body)>;

// Shows the certificate alert, then the release alert, then starts the alert
// sound once when either alert allows it and `sound` is present.
void deliver_alerts(const TrayStatus& status, const CertificateDecision& certificate,
                    const std::optional<ReleaseAlert>& release, const NotifyFn& notify, AlertSound* sound);

}  // namespace nimbel::tray
