#include "src/tray/status_poller.h"

#include <system_error>
#include <thread>

#include "src/common/startup_error.h"
#include "src/tray/alert_delivery.h"
#include "src/tray/alert_rules.h"
#include "src/tray/release_markers.h"
#include "src/tray/status_fetch.h"

namespace nimbel::tray {
namespace {

// One successful answer: picture, rules, delivery.
void apply_status(const TrayStatus& status, const PollerState& state, const PollerHooks& hooks,
                  bool& baseline_taken, std::optional<std::string>& last_seen, AlertSound* sound) {
    if (hooks.set_icon) {
        try {
            hooks.set_icon(status.has_problems ? TrayPicture::problem : TrayPicture::normal);
        } catch (...) {
        }
    }
    const CertificateDecision certificate = evaluate_notification(baseline_taken, last_seen, status);
    std::optional<ReleaseAlert> release;
    try {
        release = evaluate_release_notification(state.marker_dir, status);
    } catch (...) {
    }
    deliver_alerts(status, certificate, release, hooks.notify, sound);
}

}  // namespace

std::string status_url(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/api/tray-status";
}

void run_status_poller(PollerState state, PollerHooks hooks) {
    if (!state.stop) return;
    sidecar::ShutdownSignal& stop = *state.stop;
    const std::string fixed_url = status_url(state.port);
    if (!hooks.fetch) hooks.fetch = fetch_status;

    bool baseline_taken = false;
    std::optional<std::string> last_seen;
    std::unique_ptr<AlertSound> sound;
    if (hooks.open_sound) {
        try {
            sound = hooks.open_sound();
        } catch (...) {
        }
    }

    for (;;) {
        if (stop.is_shutting_down()) return;
        std::uint64_t seen = 0;
        std::optional<std::uint16_t> port;
        if (state.follow_endpoint) {
            const sidecar::ServerEndpoint endpoint = stop.server_endpoint();
            seen = endpoint.generation;
            port = endpoint.port;
        } else {
            port = state.port;
        }
        std::optional<TrayStatus> status;
        // Whoever listens on the server's port gets a request only while it
        // is the server: checked before connecting, and once connected, since
        // the listener may have changed in between. (A fixed port is polled
        // as it was given.)
        bool lost = false;
        const auto still_servers = [&] {
            lost = lost || (state.follow_endpoint && !stop.holds_port(*port));
            return !lost;
        };
        if (port && still_servers()) {
            try {
                auto fetched = hooks.fetch(state.follow_endpoint ? status_url(*port) : fixed_url, still_servers);
                if (fetched) status = std::move(fetched).value();
            } catch (...) {
            }
        }
        if (lost) {
            status.reset();
            stop.endpoint_lost(seen);
        }
        if (status) {
            if (stop.is_shutting_down()) return;  // the answer came too late
            // An answer from a port that is no longer the server's is not the
            // server's answer.
            const bool current = !state.follow_endpoint || stop.server_endpoint().generation == seen;
            if (current) {
                try {
                    apply_status(*status, state, hooks, baseline_taken, last_seen, sound.get());
                } catch (...) {
                }
            }
        }
        const bool stopping = state.follow_endpoint ? stop.wait_for_change_or_stop(state.interval, seen)
                                                    : stop.wait_or_stop(state.interval);
        if (stopping) return;
    }
}

void start_status_poller(PollerState state, PollerHooks hooks) {
    try {
        std::thread([state = std::move(state), hooks = std::move(hooks)]() mutable noexcept {
            try {
                run_status_poller(std::move(state), std::move(hooks));
            } catch (...) {
            }
        }).detach();
    } catch (const std::system_error& error) {
        throw nimbel::StartupError("failed to spawn status poller thread", error.what());
    }
}

}  // namespace nimbel::tray
