/*
 * Decides whether a status raises a certificate alert by comparing its marker with the last one
 * seen, which the caller keeps between calls.
 */
#include "src/tray/alert_rules.h"

namespace nimbel::tray {

CertificateDecision evaluate_notification(bool& baseline_taken, std::optional<std::string>& last_seen,
                                          const TrayStatus& status) {
    if (!baseline_taken) {
        // This may store null; the first marker reported afterwards then alerts.
        last_seen = status.last_new_problem_at;
        baseline_taken = true;
        return {};
    }
    if (!status.last_new_problem_at) {
        return {};
    }
    if (last_seen && *last_seen == *status.last_new_problem_at) {
        return {};
    }
    last_seen = status.last_new_problem_at;
    return {true, status.notifications_sound_enabled};
}

}  // namespace nimbel::tray
