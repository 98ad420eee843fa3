#include "src/main/setup_hook.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "config/shell_config.h"
#include "src/common/startup_error.h"
#include "src/main/single_instance.h"
#include "src/main/main_window.h"
#include "src/main/server_supervisor.h"
#include "src/main/termination_signals.h"
#include "src/platform/application.h"
#include "src/sidecar/data_dir.h"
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

    // While the server starts: the window and its web process, which need
    // no port. The window stays hidden until the server is ready.
    auto shown = std::make_shared<ShownServer>();
    const auto main_window = prepare_main_window(app, shown, parts.url_opener);

    // The application's quit, the one way a user or the desktop ends it:
    // the tray's item, the window's Ctrl+Q and the desktop's own Quit (over
    // the session bus) activate it.
    app.add_action("quit", [&app] { app.exit(0); });

    // A termination signal from here on ends the loop, which runs the exit
    // clean-ups (one that came before is acted on now).
    TerminationSignals::act_on([&app] { app.exit(0); });

    // The wait for the server, the first start's as every restart's, runs on
    // the loop: the window's web process gets going meanwhile. Only a
    // listener of the server's own process group counts.
    SupervisorParts supervision;
    supervision.controller = controller;
    supervision.shown = shown;
    supervision.port_file = parts.server.port_file;
    supervision.notify_gave_up = [&notifier = parts.notifier] {
        notifier.show(std::string(config::display_name), gave_up_notification_body);
    };
    supervision.first_ready = [&app, &parts, main_window](std::uint16_t port) -> std::function<void()> {
        try {
            const auto& controller = parts.server.controller;
            open_main_window(*main_window, port, has_hidden_flag(app.arguments()));
            // The poller follows the port the controller names, from this
            // one on.
            const tray::TrayControls tray = tray::setup(
                app, tray::TrayParts{port, parts.server.data_dir, parts.autostart, parts.notifier, controller,
                                     /*follow_endpoint=*/true, parts.configuration.shell.identifier});
            // Registered last, so the first to run at exit after the names:
            // the server gets its SIGTERM at once and exits while the other
            // clean-ups run; the stop registered by start_server then waits
            // for what is left of it.
            app.at_exit([controller] { controller->begin_shutdown(); });
            return tray.show_problem_picture;
        } catch (const StartupError& error) {
            app.fail_startup(error.line());
        } catch (const std::exception& error) {
            app.fail_startup(error.what());
        }
        return {};
    };
    // From the first answer on, a server that stops on its own is started
    // again.
    supervise_server(app, std::move(supervision));
}

}  // namespace nimbel::shell
