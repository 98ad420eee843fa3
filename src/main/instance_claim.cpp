#include "src/main/instance_claim.h"

#include <chrono>
#include <memory>

#include "src/common/startup_error.h"
#include "src/main/launch_arguments.h"
#include "src/main/single_instance.h"
#include "src/platform/application.h"
#include "src/platform/bus/application_bus.h"
#include "src/sidecar/data_dir_lock.h"

namespace nimbel::shell {
namespace {

using namespace std::chrono_literals;

// How long a start that found the lock held waits for an answer: the owner
// takes its bus name right after the lock, and answers from a thread of its
// own even while its start-up wait runs.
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
    const bool acquired = attempt.value().outcome == sidecar::DataDirLock::Outcome::acquired;
    const platform::BusApplicationName name{identifier, bus_object_path_for(identifier)};

    bool answered = false;
    if (!acquired) {
        const auto call = running_request_for(has_hidden_flag(app.arguments())) == RunningRequest::show_window
                              ? platform::RunningInstanceCall::activate
                              : platform::RunningInstanceCall::ping;
        const PlatformData data = activation_platform_data(launch_tokens());
        answered = running_instance_answers(
            [&] { return platform::call_running_instance(name, call, data, call_timeout); }, answer_patience,
            answer_pause);
    }

    switch (decide_start(acquired, answered)) {
        case StartVerdict::run: break;
        case StartVerdict::done: app.exit(0); return false;
        case StartVerdict::refuse:
            throw StartupError("another instance uses the data directory",
                               data_dir.string() + " is locked and no instance answers on this session bus");
    }

    std::shared_ptr<sidecar::DataDirLock> lock = std::move(attempt.value().lock);
    // Without a session bus, or with the name owned by a shell of another
    // data directory, this instance runs all the same; later starts here then
    // find the lock but no answer.
    auto claimed = platform::ApplicationBusService::claim(
        name, [&app](const platform::PlatformData& data) { raise_main_window(app, data); });
    std::shared_ptr<platform::ApplicationBusService> service;
    if (claimed) service = std::move(claimed.value().service);
    // Registered before the server's stop, so run after it: the directory
    // stays this instance's until its server is gone.
    app.at_exit([lock = std::move(lock), service = std::move(service)]() mutable {
        service.reset();
        lock.reset();
    });
    return true;
}

}  // namespace nimbel::shell
