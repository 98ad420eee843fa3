#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace nimbel::platform {
class Application;
class UrlOpener;
}

namespace nimbel::shell {

// What the main window may show (GUI thread only). Whoever restarts the
// server updates it before loading the window: the navigation rule reads it
// for every navigation.
struct ShownServer {
    std::uint16_t port = 0;  // the server's port; 0 while no server answers
    std::string own_page;    // the shell's own page shown meanwhile; empty: none
};

// "http://127.0.0.1:<port>/"
std::string server_address(std::uint16_t port);

// Creates the window labelled "main" on server_address(shown->port) with the
// navigation rule and the window-event handler attached; hidden when asked.
// Links the rule sends to the browser go to `opener`.
// Throws StartupError("failed to create the main window", ...) on failure.
void open_main_window(platform::Application& app, std::shared_ptr<const ShownServer> shown, bool hidden,
                      platform::UrlOpener& opener);

}  // namespace nimbel::shell
