#include "src/main/main_window.h"

#include <memory>
#include <string>

#include "config/shell_config.h"
#include "src/common/startup_error.h"
#include "src/main/navigation_rule.h"
#include "src/main/own_pages.h"
#include "src/platform/application.h"
#include "src/platform/services.h"
#include "src/platform/tray/tray_host.h"

namespace nimbel::shell {

namespace {

constexpr int main_window_width = 1340;
constexpr int main_window_height = 900;

// Loaded while the server starts, so that the web process is up by the time
// the real page is asked for; the real page then loads in the same process.
constexpr const char* blank_page = "about:blank";

}  // namespace

// The rule follows the server: its port as it is now, none while it is
// being restarted, and meanwhile the shell's own page, which nothing else
// may open.
platform::NavigationHandler main_window_navigation(platform::UrlOpener& opener,
                                                   std::shared_ptr<const ShownServer> shown) {
    return [&opener, shown](const platform::NavigationRequest& request) {
        const std::string& url = request.url;
        if (!shown->own_page.empty() && url == shown->own_page) return true;
        if (url == retry_address) {
            // Never loaded: the press on the own page's button asks for a new start.
            if (shown->retry && request.user_started && !shown->own_page.empty()) {
                const auto retry = shown->retry;
                retry();
            }
            return false;
        }
        if (shown->port == 0 && shown->own_page.empty()) return url == blank_page;  // not opened yet
        switch (decide_navigation(request, shown->port)) {
            case NavigationVerdict::allow:
                if (shown->port == 0) return false;
                // Whoever listens on the port now sees a request only while
                // it is the server.
                if (shown->holds_port && !shown->holds_port(shown->port)) {
                    if (const auto lost = shown->port_lost) lost(shown->port);
                    return false;
                }
                return true;
            case NavigationVerdict::open_in_browser:
                opener.open_url(request.url);
                return false;
            case NavigationVerdict::cancel: return false;
        }
        return false;
    };
}

// Toggling resizability on focus makes some window managers re-read the size
// hints of a window that was hidden.
platform::WindowEventHandler main_window_event_handler(std::weak_ptr<platform::Window> window,
                                                       std::function<bool()> tray_host_present,
                                                       std::function<void()> quit) {
    return [window, tray_host_present = std::move(tray_host_present), quit = std::move(quit)](
               const platform::WindowEvent& event, platform::WindowEventResponse& response) {
        const auto target = window.lock();
        if (!target) return;
        switch (event.kind) {
            case platform::WindowEvent::Kind::quit_requested:
                if (quit) quit();
                break;
            case platform::WindowEvent::Kind::close_requested:
                response.prevent_close = true;
                if (tray_host_present())
                    (void)target->hide();
                else
                    (void)target->minimize();
                break;
            case platform::WindowEvent::Kind::focus_changed:
                if (event.focused) {
                    (void)target->set_resizable(false);
                    (void)target->set_resizable(true);
                }
                break;
            case platform::WindowEvent::Kind::other: break;
        }
    };
}

std::string server_address(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::shared_ptr<platform::Window> prepare_main_window(platform::Application& app,
                                                      std::shared_ptr<const ShownServer> shown,
                                                      platform::UrlOpener& opener) {
    platform::WindowSettings settings;
    settings.label = "main";
    settings.url = blank_page;
    settings.title = std::string(config::display_name);
    settings.width = main_window_width;
    settings.height = main_window_height;
    settings.visible = false;
    settings.navigation = main_window_navigation(opener, std::move(shown));
    settings.intercept_links = true;

    auto window = app.create_window(std::move(settings));
    if (!window) throw StartupError("failed to create the main window", window.error());
    window.value()->on_window_event(
        main_window_event_handler(window.value(), platform::tray_host_present, [&app] { app.exit(0); }));
    return std::move(window).value();
}

void open_main_window(platform::Window& window, std::uint16_t port, bool hidden) {
    if (const Status loaded = window.load_url(server_address(port)); !loaded) {
        throw StartupError("failed to create the main window", loaded.error());
    }
    if (!hidden) (void)window.show();
}

}  // namespace nimbel::shell
