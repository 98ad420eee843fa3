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

// Once the toolkit runs, on the directory claim_own_data_dir claimed
// (instance_claim.h): starts the local server and registers its stop as an
// exit clean-up. Failures are thrown (StartupError, or whatever else gave
// up), for the application layer to end the process with status 101 after
// its exit clean-ups.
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

// Runs once when the event loop starts: prepares the hidden main window and
// starts the server's supervision, whose first wait, on the loop, opens the
// main window on the server's port and builds the tray once the server
// answers. A failure before the wait is thrown as start_server's are; one
// after it ends start-up through fail_startup; the server's stop is among
// the exit clean-ups.
void run_setup(platform::Application& app, const StartupParts& parts);

}  // namespace nimbel::shell
