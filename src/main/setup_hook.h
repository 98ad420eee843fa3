#pragma once

#include "config/shell_config.h"
#include "src/platform/services.h"

namespace nimbel::platform {
class Application;
}

namespace nimbel::shell {

// What start-up is handed by the program's entry: the built-in configuration
// and the desktop services. All of them outlive the run.
struct StartupParts {
    const config::BuiltInConfiguration& configuration;
    platform::Notifier& notifier;
    platform::Autostart& autostart;
    platform::UrlOpener& url_opener;
};

// Runs once when the event loop starts: starts the local server and registers
// its stop as an exit clean-up, waits for its port, opens the main window on
// it and builds the tray. A failure is thrown (StartupError, or whatever else
// gave up), for the application layer to end the process with status 101
// after its exit clean-ups, the server's stop among them.
void run_setup(platform::Application& app, const StartupParts& parts);

}  // namespace nimbel::shell
