#pragma once

#include <optional>
#include <string>

#include "src/tray/tray_status.h"

namespace nimbel::tray {

struct CertificateDecision {
    bool alert = false;
    bool sound = false;

    friend bool operator==(const CertificateDecision&, const CertificateDecision&) = default;
};

// The certificate rule. The first call of a run only takes the baseline (the
// marker the server reports then) and never alerts; later calls alert when the
// server reports a marker other than the last one seen. A null marker alerts
// never and leaves the last seen marker as it is.
CertificateDecision evaluate_notification(bool& baseline_taken, std::optional<std::string>& last_seen,
                                          const TrayStatus& status);

}  // namespace nimbel::tray
