#pragma once

// Builds the tray icon with its menu and starts the status poller. Called
// once, on the GUI thread, from the application's set-up hook after the local
// server has reported its port and the main window exists.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "src/platform/application.h"
#include "src/platform/services.h"
#include "src/sidecar/shutdown_signal.h"
#include "src/tray/status_poller.h"

namespace nimbel::tray {

// What the tray is built on.
struct TrayParts {
    std::uint16_t port = 0;            // the local server's
    std::filesystem::path data_dir;    // holds the release markers
    platform::Autostart& autostart;    // the menu's start-at-login item
    platform::Notifier& notifier;      // the poller's alerts
    std::shared_ptr<sidecar::ShutdownSignal> server;  // ends the poller
    // true: the poller polls the port `server` names as its endpoint, not
    // `port` (see PollerState::follow_endpoint).
    bool follow_endpoint = false;
    // The application identifier, from which the tray facility makes the
    // item's id (the same at every start).
    std::string application_id;
};

// What the shell may do with the tray once it is built (GUI thread).
struct TrayControls {
    // Puts the problem picture on the icon, for a trouble the poller cannot
    // report because there is no server to poll.
    std::function<void()> show_problem_picture;
};

// What a test may put in place of the real thing.
struct TraySetupOptions {
    // Starts the poller; empty: start_status_poller.
    std::function<void(PollerState, PollerHooks)> start_poller;
};

// Throws nimbel::StartupError when a step fails: "failed to decode icon.png",
// "failed to decode icon-error.png", "failed to create tray menu item",
// "failed to create autostart menu item", "failed to build tray menu" or
// "failed to build tray icon", with the underlying error as detail; and when
// `parts.server` is null or the poller thread cannot start.
TrayControls setup(platform::Application& app, TrayParts parts, TraySetupOptions options = {});

}  // namespace nimbel::tray
