#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "config/shell_config.h"
#include "src/platform/services.h"

namespace nimbel::platform {
class Application;
}

namespace nimbel::sidecar {
class SidecarController;
}

namespace nimbel::shell {

// The local server as start_server left it: the data directory this
// instance owns, the port file the server will write and its controller.
struct StartedServer {
    std::filesystem::path data_dir;
    std::filesystem::path port_file;
    std::shared_ptr<sidecar::SidecarController> controller;
};

// Creates the data directory and claims it; run before the toolkit starts,
// since it needs no display. A start that finds another instance on the
// directory hands over to it: nothing is returned and the application has
// been asked to exit with status 0. Then, once the toolkit runs, start_server
// starts the local server on the claimed directory and registers its stop
// as an exit clean-up. Failures are thrown (StartupError, or whatever else
// gave up), for the application layer to end the process with status 101
// after its exit clean-ups.
std::optional<std::filesystem::path> claim_own_data_dir(platform::Application& app,
                                                        const config::BuiltInConfiguration& configuration);
StartedServer start_server(platform::Application& app, const config::BuiltInConfiguration& configuration,
                           const std::filesystem::path& data_dir);

// What the set-up hook is handed by the program's entry: the built-in
// configuration, the desktop services and the started server. All of them
// outlive the run.
struct StartupParts {
    const config::BuiltInConfiguration& configuration;
    platform::Notifier& notifier;
    platform::Autostart& autostart;
    platform::UrlOpener& url_opener;
    const StartedServer& server;
};

// Runs once when the event loop starts: waits for the server's port, opens
// the main window on it and builds the tray. A failure is thrown as
// start_server's are; the server's stop is among the exit clean-ups.
void run_setup(platform::Application& app, const StartupParts& parts);

}  // namespace nimbel::shell
