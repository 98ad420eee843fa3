#include "src/tray/status_poller.h"

#include <system_error>
#include <thread>

#include "src/common/startup_error.h"
#include "src/common/unicode_text.h"
#include "src/platform/http/http_client.h"

namespace nimbel::tray {
namespace {

// Server text as it may appear in a notification: nothing in it breaks the
// body's lines or turns the reading order of what follows.
std::string shown(std::string_view server_text) {
    return neutralize_steering_characters(server_text, SteeringReplacement::replacement_character);
}

// A failing step (a request, the picture, a rule, a notification, the sound)
// is dropped; it must not hold back the steps after it or end the poller.
template <class F>
void ignoring_failure(F&& step) {
    try {
        step();
    } catch (...) {
    }
}

// One successful answer: picture, rules, delivery.
void apply_status(const TrayStatus& status, const PollerState& state, const PollerHooks& hooks,
                  bool& baseline_taken, std::optional<std::string>& last_seen, AlertSound* sound) {
    if (hooks.set_icon) {
        ignoring_failure([&] { hooks.set_icon(status.has_problems ? TrayPicture::problem : TrayPicture::normal); });
    }
    const CertificateDecision certificate = evaluate_notification(baseline_taken, last_seen, status);
    std::optional<ReleaseAlert> release;
    ignoring_failure([&] { release = evaluate_release_notification(state.marker_dir, status); });
    deliver_alerts(status, certificate, release, hooks.notify, sound);
}

}  // namespace

nimbel::Result<TrayStatus> fetch_status(const std::string& url, const std::function<bool()>& before_send) {
    auto response = platform::http_get(url, status_request_timeout, status_body_limit, before_send);
    if (!response) {
        return nimbel::Result<TrayStatus>::fail(response.error());
    }
    if (response.value().status >= 400) {
        return nimbel::Result<TrayStatus>::fail("HTTP status " + std::to_string(response.value().status));
    }
    return parse_tray_status(response.value().body);
}

CertificateDecision evaluate_notification(bool& baseline_taken, std::optional<std::string>& last_seen,
                                          const TrayStatus& status) {
    if (!baseline_taken) {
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

std::string certificate_alert_body(const std::vector<std::string>& problem_domains) {
    if (problem_domains.empty()) {
        return "Обнаружены проблемы с сертификатами.";
    }
    std::string body = "Проблемы: ";
    for (std::size_t i = 0; i < problem_domains.size(); ++i) {
        if (i > 0) body += ", ";
        body += shown(problem_domains[i]);
    }
    return body;
}

std::string release_alert_body(std::string_view version) {
    std::string body = "Доступна новая версия ";
    body += shown(version);
    body += " — откройте приложение, чтобы перейти к загрузке.";
    return body;
}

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
    if (hooks.open_sound) ignoring_failure([&] { sound = hooks.open_sound(); });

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
            ignoring_failure([&] {
                auto fetched = hooks.fetch(state.follow_endpoint ? status_url(*port) : fixed_url, still_servers);
                if (fetched) status = std::move(fetched).value();
            });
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
                ignoring_failure([&] { apply_status(*status, state, hooks, baseline_taken, last_seen, sound.get()); });
            }
        }
        const bool stopping = state.follow_endpoint ? stop.wait_for_change_or_stop(state.interval, seen)
                                                    : stop.wait_or_stop(state.interval);
        if (stopping) return;
    }
}

void start_status_poller(PollerState state, PollerHooks hooks) {
    try {
        // The thread owns the state and hooks, and nothing joins it, so whatever the hooks capture
        // by reference must outlive the loop. The inner catch is needed because an exception
        // leaving the thread would terminate the process.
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
