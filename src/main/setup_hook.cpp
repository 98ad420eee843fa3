#include "src/main/setup_hook.h"

#include <exception>
#include <memory>
#include <string>

#include "src/common/startup_error.h"
#include "src/main/launch_arguments.h"
#include "src/main/main_window.h"
#include "src/main/readiness_wait.h"
#include "src/main/termination_signals.h"
#include "src/platform/application.h"
#include "src/sidecar/data_dir.h"
#include "src/sidecar/sidecar_controller.h"
#include "src/tray/tray_setup.h"

namespace nimbel::shell {

namespace {

using sidecar::SidecarController;

void stop_registered_server(platform::Application& app) {
    if (const auto controller = app.state().try_get<SidecarController>()) controller->shutdown();
}

// What the hook does once the server answers; split out so that every
// failure below reaches the one handler in run_setup.
void start_up(platform::Application& app) {
    const auto& configuration = app.configuration();
    const std::string app_version = configuration.package.version.text();
    const auto release_target = config::release_target_for(configuration.package_type);

    auto data_dir = app.path().app_local_data_dir();
    if (!data_dir) throw StartupError("no app_local_data_dir available", data_dir.error());
    if (const auto created = sidecar::create_data_dir(data_dir.value()); !created) {
        throw StartupError("failed to create app data dir", created.error());
    }
    const std::filesystem::path port_file = data_dir.value() / "server.port";

    auto resource_dir = app.path().resource_dir();
    if (!resource_dir) throw StartupError("no resource_dir available", resource_dir.error());
    const std::filesystem::path server_dir = resource_dir.value() / "app";
    const std::filesystem::path php = server_dir / "php" / "php";

    {
        auto controller =
            SidecarController::spawn(php, server_dir, data_dir.value(), port_file, app_version, release_target);
        // Registered before the wait, so that every way out from here on
        // stops the server.
        app.state().manage(std::move(controller));
    }

    ReadinessOptions options;
    options.interrupt_fd = TerminationSignals::fd();
    const ReadinessResult ready = wait_for_server_port(port_file, options);
    switch (ready.outcome) {
        case ReadinessResult::Outcome::ready: break;
        case ReadinessResult::Outcome::timed_out:
            stop_registered_server(app);
            throw StartupError("nimbel-server did not become ready in time");
        case ReadinessResult::Outcome::interrupted:
            // Asked to terminate while waiting: the quit path, not a failure.
            TerminationSignals::drain();
            quit_application(app);
            return;
    }

    open_main_window(app, ready.port, has_hidden_flag(app.arguments()));
    tray::setup(app, ready.port, data_dir.value());
}

}  // namespace

void quit_application(platform::Application& app) {
    stop_registered_server(app);
    app.exit(0);
}

void run_setup(platform::Application& app) {
    // A termination signal from here on runs the quit path from the loop;
    // during the readiness wait the wait itself watches the same pipe.
    if (TerminationSignals::fd() >= 0) {
        app.watch_readable(TerminationSignals::fd(), [&app] {
            TerminationSignals::drain();
            quit_application(app);
        });
    }
    try {
        start_up(app);
    } catch (const StartupError& error) {
        stop_registered_server(app);
        app.fail_startup(error.line());
    } catch (const std::exception& error) {
        // Anything else that gives up start-up (out of memory, a library's
        // own exception) must not leave the server running either.
        stop_registered_server(app);
        app.fail_startup(error.what());
    }
}

}  // namespace nimbel::shell
