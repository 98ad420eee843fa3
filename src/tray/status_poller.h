#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/shell_config.h"
#include "src/common/result.h"
#include "src/sidecar/shutdown_signal.h"
#include "src/tray/alert_sound.h"
#include "src/tray/release_markers.h"
#include "src/tray/tray_status.h"

namespace nimbel::tray {

inline constexpr std::chrono::milliseconds status_request_timeout{5000};
// Larger answers are cut off and count as failed polls.
inline constexpr std::size_t status_body_limit = 1024 * 1024;

// One GET of `url` on a fresh connection with an overall time-out of five
// seconds. Fails on a transport error, a status of 400 or more, or a body that
// is not a valid tray status. `before_send`, when given, is asked once the
// connection is made and before the request goes out: false fails the fetch
// with nothing sent.
nimbel::Result<TrayStatus> fetch_status(const std::string& url, const std::function<bool()>& before_send = {});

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

// Title of every alert notification: the display name.
inline constexpr std::string_view alert_title = config::display_name;

// The server's text in a body (domain names, the version) has its steering
// characters (controls, bidirectional overrides; see unicode_text.h) shown as
// U+FFFD; the list of domains is never shortened.

// "Проблемы: a, b, c", or a general sentence when no domain is named.
std::string certificate_alert_body(const std::vector<std::string>& problem_domains);

// The release announcement for a normalized version.
std::string release_alert_body(std::string_view version);

using NotifyFn = std::function<void(const std::string& title, const std::string& body)>;

// Shows the certificate alert, then the release alert, then starts the alert
// sound once when either alert allows it and `sound` is present.
void deliver_alerts(const TrayStatus& status, const CertificateDecision& certificate,
                    const std::optional<ReleaseAlert>& release, const NotifyFn& notify, AlertSound* sound);

// Which of the two tray pictures an answer calls for.
enum class TrayPicture { normal, problem };

// Everything the poller touches outside itself.
struct PollerHooks {
    // One request for the tray status; empty means fetch_status. It asks
    // `before_send` once connected, before the request goes out, and sends
    // nothing when that says no.
    std::function<nimbel::Result<TrayStatus>(const std::string& url, const std::function<bool()>& before_send)>
        fetch;
    // Shows the picture on the tray icon (called after every answer, changed
    // or not); may block until the GUI thread applied it.
    std::function<void(TrayPicture)> set_icon;
    // Shows a desktop notification; must not block on its delivery.
    std::function<void(const std::string& title, const std::string& body)> notify;
    // Called once when the poller starts; null (or an empty hook) means no sound.
    std::function<std::unique_ptr<AlertSound>()> open_sound;
};

// What the poller owns for its whole life.
struct PollerState {
    std::shared_ptr<sidecar::ShutdownSignal> stop;
    std::filesystem::path marker_dir;  // <data dir>/release-notified
    std::uint16_t port = 0;
    // true: poll whatever port `stop` names as its server endpoint (none:
    // no request), and drop an answer when the endpoint changed while it was
    // on its way; `port` is then unused. false: always poll `port`.
    bool follow_endpoint = false;
    std::chrono::nanoseconds interval = std::chrono::seconds(20);
};

// "http://127.0.0.1:<port>/api/tray-status"
std::string status_url(std::uint16_t port);

// The poll loop, on the calling thread: returns once `stop` reports shutdown.
// When it follows the endpoint, a change of it ends the wait between polls,
// so a new port is polled at once; and before every request, and again once
// its connection is made, the port must be the server's (`stop.holds_port`):
// when it is not, nothing is sent and `stop.endpoint_lost` is told, once for
// that endpoint.
void run_status_poller(PollerState state, PollerHooks hooks);

// Runs the poll loop on a detached thread. Throws
// nimbel::StartupError("failed to spawn status poller thread", <reason>) when
// the thread cannot be started.
void start_status_poller(PollerState state, PollerHooks hooks);

}  // namespace nimbel::tray
