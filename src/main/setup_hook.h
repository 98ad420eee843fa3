#pragma once

namespace nimbel::platform {
class Application;
}

namespace nimbel::shell {

// Runs once when the event loop starts: starts the local server, waits for
// its port, opens the main window on it and builds the tray. Every failure
// ends the process with status 101, the server stopped first.
void run_setup(platform::Application& app);

// The orderly way out: stop the local server (if one is registered), then
// end the event loop with status 0.
void quit_application(platform::Application& app);

}  // namespace nimbel::shell
