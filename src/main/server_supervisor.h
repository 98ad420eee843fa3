#pragma once

// Keeps the local server running after start-up: when it stops on its own,
// the main window moves to a page of the shell's own, the server is started
// again by the rules of the first start (with pauses that grow, see
// RestartPolicy), and once it answers the window loads "/" from its new
// port and the poller follows. After too many failed starts it gives up:
// the window says so and the tray shows the problem picture.

#include <filesystem>
#include <functional>
#include <memory>

#include "src/main/main_window.h"
#include "src/sidecar/readiness_wait.h"
#include "src/sidecar/restart_policy.h"
#include "src/sidecar/sidecar_controller.h"

namespace nimbel::platform {
class Application;
}

namespace nimbel::shell {

// The shell's own pages, from the content scheme.
inline constexpr const char* restarting_page = "nimbel://localhost/server-restarting.html";
inline constexpr const char* gave_up_page = "nimbel://localhost/server-stopped.html";

struct SupervisorParts {
    std::shared_ptr<sidecar::SidecarController> controller;
    std::shared_ptr<ShownServer> shown;  // the main window's navigation rule reads it
    std::filesystem::path port_file;
    std::function<void()> show_problem_picture;  // the tray's
    sidecar::RestartPolicy policy;
    // A restart waits for its server as the first start does: an attempt
    // every `interval` for at most `deadline`, and one whenever the port
    // file is written (the data directory's watch, kept for the run, unless
    // `watch_directory` is off), each connection given `connect_timeout`
    // at most. The loop's own watches stand in for `interrupt_fd` and
    // `poll`, which are not used here: no attempt blocks the loop.
    sidecar::ReadinessOptions readiness;
};

// Starts watching the controller's server (GUI thread, once the main window
// and the tray exist). Everything it does afterwards runs on the GUI thread,
// from descriptors it watches in the application's loop; it lives for the
// rest of the run. Throws StartupError when its descriptors cannot be made.
void supervise_server(platform::Application& app, SupervisorParts parts);

}  // namespace nimbel::shell
