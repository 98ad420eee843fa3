#include "src/main/instance_claim.h"

#include <chrono>
#include <memory>

#include "config/shell_config.h"
#include "src/common/environment.h"
#include "src/common/startup_error.h"
#include "src/main/single_instance.h"
#include "src/platform/application.h"
#include "src/platform/bus/running_instance.h"
#include "src/sidecar/data_dir.h"
#include "src/sidecar/data_dir_lock.h"

namespace nimbel::shell {
namespace {

using namespace std::chrono_literals;

// How long a start that found the lock held waits for an answer or for the
// lock: the owner takes its bus name once GTK has started after the lock,
// and answers from its loop, which never waits; a quitting owner gives its
// name up first and the lock last, once its server is gone.
constexpr auto answer_patience = 3s;
constexpr auto answer_pause = 100ms;
constexpr auto call_timeout = 5s;

}  // namespace

std::string own_application_id(const std::filesystem::path& data_dir, const std::string& identifier) {
    const auto base = sidecar::xdg_base_dir(std::nullopt, home_directory(), ".local/share");
    const auto canonical = sidecar::canonical_data_dir(data_dir);
    const bool is_default = base && sidecar::canonical_data_dir(*base / identifier) == canonical;
    return application_id_for(identifier, is_default, sidecar::data_dir_key(canonical));
}

std::optional<ClaimedDataDir> claim_own_data_dir(platform::Application& app,
                                                 const config::BuiltInConfiguration& configuration) {
    auto found_dir = app.path().app_local_data_dir();
    if (!found_dir) throw StartupError("no app_local_data_dir available", found_dir.error());
    const std::filesystem::path& data_dir = found_dir.value();
    if (const auto created = sidecar::create_data_dir(data_dir); !created) {
        throw StartupError("failed to create app data dir", created.error());
    }
    // Before anything in the directory is touched: a start that finds
    // another instance here ends now.
    const std::string application_id = own_application_id(data_dir, configuration.shell.identifier);

    auto attempt = sidecar::DataDirLock::try_acquire(data_dir);
    if (!attempt) throw StartupError("failed to lock the app data dir", attempt.error());
    bool acquired = attempt.value().outcome == sidecar::DataDirLock::Outcome::acquired;
    // The instance of this very directory: a start hands over to it.
    const platform::BusApplicationName own{application_id, bus_object_path_for(application_id)};

    bool answered = false;
    if (!acquired) {
        const auto call = running_request_for(has_hidden_flag(app.arguments()));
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
        case StartVerdict::done: app.exit(0); return std::nullopt;
        case StartVerdict::refuse:
            throw StartupError("another instance uses the data directory",
                               data_dir.string() + " is locked and no instance answers on this session bus");
    }

    // Registered before the server's stop, so run after it: the directory
    // stays this instance's until its server is gone. Its name on the bus
    // comes once GTK has started, and goes first at exit.
    app.at_exit([lock = std::shared_ptr<sidecar::DataDirLock>(std::move(attempt.value().lock))]() mutable {
        lock.reset();
    });
    return ClaimedDataDir{data_dir, application_id};
}

}  // namespace nimbel::shell
