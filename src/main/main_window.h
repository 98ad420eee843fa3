#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "src/platform/application.h"

namespace nimbel::platform {
class UrlOpener;
}

namespace nimbel::shell {

// What the main window may show (GUI thread only). Whoever restarts the
// server updates it before loading the window: the navigation rule reads it
// for every navigation.
struct ShownServer {
    std::uint16_t port = 0;  // the server's port; 0 while no server answers
    std::string own_page;    // the shell's own page shown meanwhile; empty: none
    // Set while the own page offers a new start (retry_address): the user's
    // own navigation there calls it, and nothing else does.
    std::function<void()> retry;
    // Asked before every load of the server's pages: true while the server's
    // own listener alone takes connections on the port; empty: not asked.
    std::function<bool(std::uint16_t port)> holds_port;
    // Told of a load refused because holds_port said no.
    std::function<void(std::uint16_t port)> port_lost;
};

// "http://127.0.0.1:<port>/"
std::string server_address(std::uint16_t port);

// The main window's navigation rule over `shown`: the server's pages, the
// shell's own page while one is shown, and the own page's retry button
// (never loaded; a navigation the user started calls shown->retry while it
// is set). A page of the server's is let through only while shown->holds_port
// (when set) says the port is still the server's; otherwise it is cancelled
// and shown->port_lost told. Links the rule sends to the browser go to
// `opener`.
platform::NavigationHandler main_window_navigation(platform::UrlOpener& opener,
                                                   std::shared_ptr<const ShownServer> shown);

// Creates the window labelled "main" while the server starts: hidden, on an
// empty page (which starts its web process), with the navigation rule and
// the window-event handler attached. When its web process ends, a line
// says why and the page shown is loaded again; after
// WebProcessDeaths::limit ends within its span, page_stopped_page is shown
// instead, whose button loads the server's page again. Until the port is known (shown->port 0,
// no own page) the rule lets nothing but that empty page through. Links the
// rule sends to the browser go to `opener`. The window's quit key ends the
// application as the tray's quit does: app.exit(0), whose exit clean-ups
// stop the server.
// Throws StartupError("failed to create the main window", ...) on failure.
std::shared_ptr<platform::Window> prepare_main_window(platform::Application& app,
                                                      std::shared_ptr<ShownServer> shown,
                                                      platform::UrlOpener& opener);

// Loads server_address(port) in the prepared window and shows it unless
// `hidden`. Throws StartupError("failed to create the main window", ...) when
// the window cannot load.
void open_main_window(platform::Window& window, std::uint16_t port, bool hidden);

// The main window's event handler. A close request is cancelled and the
// window hidden, the shell living on in the tray; while `tray_host_present`
// says no tray would show the icon, the window is minimised instead, so the
// user keeps something to click. Gaining the focus toggles resizability off
// and on again. The quit key calls `quit`, the end of the web process
// `web_process_ended` (when given).
platform::WindowEventHandler main_window_event_handler(
    std::weak_ptr<platform::Window> window, std::function<bool()> tray_host_present, std::function<void()> quit,
    std::function<void(platform::WebProcessEnd)> web_process_ended = {});

}  // namespace nimbel::shell
