#include "src/main/setup_hook.h"

#include <memory>
#include <string>

#include "config/shell_config.h"
#include "src/common/startup_error.h"
#include "src/main/launch_arguments.h"
#include "src/main/main_window.h"
#include "src/main/server_supervisor.h"
#include "src/main/termination_signals.h"
#include "src/platform/application.h"
#include "src/sidecar/data_dir.h"
#include "src/sidecar/readiness_wait.h"
#include "src/sidecar/sidecar_controller.h"
#include "src/tray/tray_setup.h"

namespace nimbel::shell {

StartedServer start_server(platform::Application& app, const config::BuiltInConfiguration& configuration,
                           const std::filesystem::path& data_dir) {
    const std::string app_version = configuration.package.version.text();
    const auto release_target = config::release_target_for(configuration.package_type);
    const std::filesystem::path port_file = sidecar::port_file_for(data_dir);

    auto resource_dir = app.path().resource_dir();
    if (!resource_dir) throw StartupError("no resource_dir available", resource_dir.error());
    const std::filesystem::path server_dir = resource_dir.value() / "app";
    const std::filesystem::path php = server_dir / "php" / "php";

    const auto controller =
        sidecar::SidecarController::spawn(php, server_dir, data_dir, port_file, app_version, release_target);
    // The one place the server is stopped: every way out from here on (quit,
    // a termination signal, a fatal start-up error, the end of the loop)
    // runs the exit clean-ups.
    app.at_exit([controller] { controller->shutdown(); });
    return StartedServer{data_dir, port_file, controller};
}

void run_setup(platform::Application& app, const StartupParts& parts) {
    const auto& controller = parts.server.controller;
    const std::filesystem::path& port_file = parts.server.port_file;

    // While the server starts: the window and its web process, which need
    // no port. The window stays hidden until the server is ready.
    auto shown = std::make_shared<ShownServer>();
    const auto main_window = prepare_main_window(app, shown, parts.url_opener);

    sidecar::ReadinessOptions options;
    options.interrupt_fd = TerminationSignals::fd();
    // The loop runs during the wait, so that the window's web process gets
    // going meanwhile; the window itself stays hidden.
    options.poll = [&app](pollfd* fds, std::size_t count, int timeout_ms) {
        return app.poll_running(fds, count, timeout_ms);
    };
    // Only a listener of the server's own process group counts.
    const sidecar::ReadinessResult ready =
        sidecar::wait_for_server_port(port_file, controller->server_group().value_or(0), options);
    switch (ready.outcome) {
        case sidecar::ReadinessResult::Outcome::ready: break;
        case sidecar::ReadinessResult::Outcome::timed_out:
            // With why the last port read was not taken, on a line of its own.
            throw StartupError("nimbel-server did not become ready in time\n" +
                               sidecar::readiness_refusal_line(ready, port_file));
        case sidecar::ReadinessResult::Outcome::interrupted:
            // Asked to terminate while waiting: the quit path, not a failure.
            TerminationSignals::drain();
            app.exit(0);
            return;
    }
    // A termination signal from here on ends the loop, which runs the exit
    // clean-ups. Until now the wait watched the pipe itself (a signal that
    // came before the wait is still in it when the wait starts).
    if (TerminationSignals::fd() >= 0) {
        app.watch_readable(TerminationSignals::fd(), [&app] {
            TerminationSignals::drain();
            app.exit(0);
        });
    }

    shown->port = ready.port;
    open_main_window(*main_window, ready.port, has_hidden_flag(app.arguments()));
    // The poller follows the port the controller names, from this one on.
    controller->set_server_port(ready.port);
    const tray::TrayControls tray =
        tray::setup(app, tray::TrayParts{ready.port, parts.server.data_dir, parts.autostart, parts.notifier, controller,
                                         /*follow_endpoint=*/true, parts.configuration.shell.identifier});
    // From now on a server that stops on its own is started again.
    SupervisorParts supervision;
    supervision.controller = controller;
    supervision.shown = std::move(shown);
    supervision.port_file = port_file;
    supervision.show_problem_picture = tray.show_problem_picture;
    supervision.notify_gave_up = [&notifier = parts.notifier] {
        notifier.show(std::string(config::display_name), gave_up_notification_body);
    };
    supervise_server(app, std::move(supervision));
    // Registered last, so the first to run at exit: the server gets its
    // SIGTERM at once and exits while the other clean-ups run; the stop
    // registered above then waits for what is left of it.
    app.at_exit([controller] { controller->begin_shutdown(); });
}

}  // namespace nimbel::shell
