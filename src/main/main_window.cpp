#include "src/main/main_window.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "config/shell_config.h"
#include "src/common/environment.h"
#include "src/common/fd_io.h"
#include "src/common/startup_error.h"
#include "src/common/unique_fd.h"
#include "src/main/navigation_rule.h"
#include "src/main/own_pages.h"
#include "src/main/web_process_deaths.h"
#include "src/platform/application.h"
#include "src/platform/services.h"
#include "src/platform/tray/tray_icon.h"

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
platform::WindowEventHandler main_window_event_handler(
    std::weak_ptr<platform::Window> window, std::function<bool()> tray_host_present, std::function<void()> quit,
    std::function<void(platform::WebProcessEnd)> web_process_ended) {
    return [window, tray_host_present = std::move(tray_host_present), quit = std::move(quit),
            web_process_ended = std::move(web_process_ended)](const platform::WindowEvent& event,
                                                              platform::WindowEventResponse& response) {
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
            case platform::WindowEvent::Kind::web_process_ended:
                if (web_process_ended) web_process_ended(event.process_end);
                break;
            case platform::WindowEvent::Kind::other: break;
        }
    };
}

namespace {

// The main window's answer to the end of its web process (see
// prepare_main_window). The own page's button is acted on from the loop,
// not inside the navigation decision that noticed it.
class PageRecovery : public std::enable_shared_from_this<PageRecovery> {
public:
    PageRecovery(std::shared_ptr<ShownServer> shown, UniqueFd retries)
        : shown_(std::move(shown)), retry_fd_(std::move(retries)) {}

    int retry_fd() const { return retry_fd_.get(); }
    void attach(std::weak_ptr<platform::Window> window) { window_ = std::move(window); }

    void ended(platform::WebProcessEnd end) {
        const bool reload = deaths_.reload_after_end(WebProcessDeaths::Clock::now());
        write_stderr_line(web_process_end_line(end, reload) + "\n");
        const auto window = window_.lock();
        if (!window) return;
        if (reload) {
            (void)window->load_url(shown_page());
            return;
        }
        stopped_page_ = own_page_address(page_stopped_page, describe_web_process_ends_in_russian(end));
        shown_->own_page = stopped_page_;
        shown_->retry = [weak = weak_from_this()] {
            if (const auto alive = weak.lock()) {
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t n = ::write(alive->retry_fd_.get(), &one, sizeof one);
            }
        };
        (void)window->load_url(stopped_page_);
    }

    void on_retry() {
        std::uint64_t count = 0;
        if (::read(retry_fd_.get(), &count, sizeof count) <= 0) return;
        // Only while the stopped page is what the window shows: a restart
        // of the server has put pages of its own there meanwhile.
        if (stopped_page_.empty() || shown_->own_page != stopped_page_) return;
        stopped_page_.clear();
        shown_->own_page.clear();
        shown_->retry = nullptr;
        deaths_.forget();
        const auto window = window_.lock();
        if (window && shown_->port != 0) (void)window->load_url(server_address(shown_->port));
    }

private:
    // What the window shows: the shell's own page while there is one, else
    // the server's page (an empty page until the server answers).
    std::string shown_page() const {
        if (!shown_->own_page.empty()) return shown_->own_page;
        if (shown_->port != 0) return server_address(shown_->port);
        return blank_page;
    }

    std::shared_ptr<ShownServer> shown_;
    UniqueFd retry_fd_;
    std::weak_ptr<platform::Window> window_;
    WebProcessDeaths deaths_;
    std::string stopped_page_;  // the stopped page's address while it is shown
};

}  // namespace

std::string server_address(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::shared_ptr<platform::Window> prepare_main_window(platform::Application& app,
                                                      std::shared_ptr<ShownServer> shown,
                                                      platform::UrlOpener& opener) {
    UniqueFd retries(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!retries) throw StartupError("failed to create the main window", errno_text(errno));
    const auto recovery = std::make_shared<PageRecovery>(shown, std::move(retries));

    platform::WindowSettings settings;
    settings.label = "main";
    settings.url = blank_page;
    settings.title = std::string(config::display_name);
    settings.width = main_window_width;
    settings.height = main_window_height;
    settings.visible = false;
    settings.navigation = main_window_navigation(opener, shown);
    settings.intercept_links = true;

    auto window = app.create_window(std::move(settings));
    if (!window) throw StartupError("failed to create the main window", window.error());
    recovery->attach(window.value());
    // Lives for the rest of the run: the loop's watch holds it.
    app.watch_readable(recovery->retry_fd(), [recovery] { recovery->on_retry(); });
    window.value()->on_window_event(main_window_event_handler(
        window.value(), platform::tray_host_present, [&app] { app.activate_action("quit"); },
        [weak = std::weak_ptr<PageRecovery>(recovery)](platform::WebProcessEnd end) {
            if (const auto alive = weak.lock()) alive->ended(end);
        }));
    return std::move(window).value();
}

void open_main_window(platform::Window& window, std::uint16_t port, bool hidden) {
    if (const Status loaded = window.load_url(server_address(port)); !loaded) {
        throw StartupError("failed to create the main window", loaded.error());
    }
    if (!hidden) (void)window.show();
}

}  // namespace nimbel::shell
