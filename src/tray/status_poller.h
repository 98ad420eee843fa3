#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "src/common/result.h"
#include "src/sidecar/shutdown_signal.h"
#include "src/tray/alert_sound.h"
#include "src/tray/tray_status.h"

namespace nimbel::tray {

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
