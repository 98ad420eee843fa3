#pragma once

// Keeps the local server running after start-up: when it stops on its own,
// the main window moves to a page of the shell's own, the server is started
// again by the rules of the first start (with pauses that grow, see
// RestartPolicy), and once it answers the window loads "/" from its new
// port and the poller follows. After too many failed starts it gives up:
// the window says so, offering a new start, the tray shows the problem
// picture and one notification tells a user whose window is hidden.

#include <filesystem>
#include <functional>
#include <memory>

#include "src/main/main_window.h"
#include "src/main/own_pages.h"
#include "src/sidecar/readiness_wait.h"
#include "src/sidecar/restart_policy.h"
#include "src/sidecar/sidecar_controller.h"

namespace nimbel::platform {
class Application;
}

namespace nimbel::shell {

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
    // at most; no attempt blocks the loop.
    sidecar::ReadinessOptions readiness;
    // Called once each time it gives up (the notification); may be empty.
    std::function<void()> notify_gave_up;
    // Set: the supervision begins with the first start's wait, the same
    // wait as a restart's. Its server answering calls this once (the rest of
    // start-up; it returns the tray's problem picture), and the deadline
    // passing ends start-up ("nimbel-server did not become ready in time",
    // status 101, through fail_startup); the server's exits meanwhile change
    // nothing. Empty: the server runs already (shown->port).
    std::function<std::function<void()>(std::uint16_t port)> first_ready;
};

// Starts watching the controller's server (GUI thread, once the main window
// exists; the tray is made once the first server answers). Everything it does afterwards runs on the GUI thread,
// from the application's loop (its timers, the port file's and the
// connection's descriptors, the server's exits handed over); it lives for the
// rest of the run. Throws StartupError when its watches cannot be made.
// Once it has given up, the given-up page's button (parts.shown->retry)
// starts the server again as after its first stop, with the failed starts
// counted afresh.
void supervise_server(platform::Application& app, SupervisorParts parts);

}  // namespace nimbel::shell
