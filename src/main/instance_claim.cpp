#include "src/main/instance_claim.h"

#include <chrono>
#include <memory>

#include "config/shell_config.h"
#include "src/common/fd_io.h"
#include "src/common/startup_error.h"
#include "src/main/single_instance.h"
#include "src/main/single_instance.h"
#include "src/platform/application.h"
#include "src/platform/bus/application_bus.h"
#include "src/sidecar/data_dir.h"
#include "src/sidecar/data_dir_lock.h"

namespace nimbel::shell {
namespace {

using namespace std::chrono_literals;

// How long a start that found the lock held waits for an answer or for the
// lock: the owner takes its bus name right after the lock, and answers from
// a thread of its own even while its start-up wait runs; a quitting owner
// gives its names up first and the lock last, once its server is gone.
constexpr auto answer_patience = 3s;
constexpr auto answer_pause = 100ms;
constexpr auto call_timeout = 5s;

void raise_main_window(platform::Application& app, const PlatformData& data) {
    if (const auto window = app.get_window("main")) (void)window->present(activation_token_of(data));
}

}  // namespace

bool claim_data_dir(platform::Application& app, const std::filesystem::path& data_dir, const std::string& identifier) {
    auto attempt = sidecar::DataDirLock::try_acquire(data_dir);
    if (!attempt) throw StartupError("failed to lock the app data dir", attempt.error());
    bool acquired = attempt.value().outcome == sidecar::DataDirLock::Outcome::acquired;
    const std::string object_path = bus_object_path_for(identifier);
    // The instance of this very directory, wherever the identifier's name
    // went: a start hands over to it.
    const platform::BusApplicationName own{
        instance_bus_name(identifier, sidecar::data_dir_key(sidecar::canonical_data_dir(data_dir))), object_path};

    bool answered = false;
    if (!acquired) {
        const auto call = running_request_for(has_hidden_flag(app.arguments())) == RunningRequest::show_window
                              ? platform::RunningInstanceCall::activate
                              : platform::RunningInstanceCall::ping;
        const PlatformData data = activation_platform_data(launch_tokens());
        answered = running_instance_answers(
            [&] {
                // An instance that quits meanwhile lets the lock go: this
                // start then runs.
                auto again = sidecar::DataDirLock::try_acquire(data_dir);
                if (again && again.value().outcome == sidecar::DataDirLock::Outcome::acquired) {
                    attempt = std::move(again);
                    acquired = true;
                    return true;
                }
                return platform::call_running_instance(own, call, data, call_timeout);
            },
            answer_patience, answer_pause);
        if (acquired) answered = false;
        // No instance answers: the lock may have been held by the reaper of a
        // shell that died, until its clean-up was done. Taken now, it is ours.
        if (!answered && !acquired) {
            attempt = sidecar::DataDirLock::try_acquire(data_dir);
            if (!attempt) throw StartupError("failed to lock the app data dir", attempt.error());
            acquired = attempt.value().outcome == sidecar::DataDirLock::Outcome::acquired;
        }
    }

    switch (decide_start(acquired, answered)) {
        case StartVerdict::run: break;
        case StartVerdict::done: app.exit(0); return false;
        case StartVerdict::refuse:
            throw StartupError("another instance uses the data directory",
                               data_dir.string() + " is locked and no instance answers on this session bus");
    }

    std::shared_ptr<sidecar::DataDirLock> lock = std::move(attempt.value().lock);
    // Without a session bus this instance runs all the same, without names;
    // later starts find the lock but no answer.
    const auto report = [&identifier, &own, &data_dir](const std::vector<platform::NameClaim>& claims) {
        NameClaims now;
        now.connected = claims.size() == 2;
        now.identifier_owned = now.connected && claims[0] == platform::NameClaim::owned;
        now.instance_name_owned = now.connected && claims[1] == platform::NameClaim::owned;
        if (const auto line = name_claims_line(now, identifier, own.name, data_dir.string())) {
            write_stderr_line(*line + "\n");
        }
    };
    platform::BusServiceSettings settings;
    settings.names = {platform::BusApplicationName{identifier, object_path}, own};
    settings.application_id = identifier;
    settings.on_activate = [&app](const platform::PlatformData& data) { raise_main_window(app, data); };
    // The tray's quit: the exit clean-ups stop the server.
    settings.on_quit = [&app] { app.exit(0); };
    // The session is over: the shell ends as on a lost display.
    settings.on_lost = [&app] {
        write_stderr_line("lost the connection to the session bus; stopping\n");
        app.exit(0);
    };
    auto started = platform::ApplicationBusService::start(std::move(settings));
    std::shared_ptr<platform::ApplicationBusService> service;
    if (started) {
        service = std::move(started.value());
        report(service->first_claims());
        // Before anything else of a quit: a start meanwhile finds no instance
        // to hand over to, and waits for the lock instead.
        app.at_exit_first([service] { service->release_names(); });
    }
    // Registered before the server's stop, so run after it: the directory
    // stays this instance's until its server is gone.
    app.at_exit([lock = std::move(lock), service = std::move(service)]() mutable {
        service.reset();
        lock.reset();
    });
    return true;
}

std::optional<std::filesystem::path> claim_own_data_dir(platform::Application& app,
                                                        const config::BuiltInConfiguration& configuration) {
    auto data_dir = app.path().app_local_data_dir();
    if (!data_dir) throw StartupError("no app_local_data_dir available", data_dir.error());
    if (const auto created = sidecar::create_data_dir(data_dir.value()); !created) {
        throw StartupError("failed to create app data dir", created.error());
    }
    // Before anything in the directory is touched: a start that finds
    // another instance here ends now.
    if (!claim_data_dir(app, data_dir.value(), configuration.shell.identifier)) return std::nullopt;
    return data_dir.value();
}

}  // namespace nimbel::shell
