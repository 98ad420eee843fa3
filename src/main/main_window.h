#pragma once

#include <cstdint>

namespace nimbel::platform {
class Application;
class UrlOpener;
}

namespace nimbel::shell {

// Creates the window labelled "main" on http://127.0.0.1:<port>/ with the
// navigation rule and the window-event handler attached; hidden when asked.
// Links the rule sends to the browser go to `opener`.
// Throws StartupError("failed to create the main window", ...) on failure.
void open_main_window(platform::Application& app, std::uint16_t port, bool hidden, platform::UrlOpener& opener);

}  // namespace nimbel::shell
