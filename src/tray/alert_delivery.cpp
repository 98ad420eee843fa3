#include "src/tray/alert_delivery.h"

#include "src/tray/alert_text.h"

namespace nimbel::tray {
namespace {

// A failing notification or sound is dropped; it must not hold back the
// alerts after it or end the poller.
template <class F>
void ignoring_failure(F&& step) {
    try {
        step();
    } catch (...) {
    }
}

}  // namespace

void deliver_alerts(const TrayStatus& status, const CertificateDecision& certificate,
                    const std::optional<ReleaseAlert>& release, const NotifyFn& notify, AlertSound* sound) {
    const std::string title(alert_title);
    if (certificate.alert && notify) {
        ignoring_failure([&] { notify(title, certificate_alert_body(status.problem_domains)); });
    }
    if (release && notify) {
        ignoring_failure([&] { notify(title, release_alert_body(release->release.version)); });
    }
    const bool wanted = (certificate.alert && certificate.sound) || (release && release->sound);
    if (wanted && sound != nullptr) {
        ignoring_failure([&] { sound->play(); });
    }
}

}  // namespace nimbel::tray
