#pragma once

// The shell's small application layer over GTK 3 and WebKitGTK 4.1: a set-up
// hook called once when the event loop starts, window events,
// windows with a web view, clean-ups at exit, and exit with a code. Every
// GTK/WebKit call lives behind this interface; nothing here is GTK-typed.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/common/result.h"
#include "src/platform/navigation_request.h"

namespace nimbel::platform {

class Application;

// Why a window's web process ended.
enum class WebProcessEnd {
    crashed,          // it crashed or was killed from outside
    memory_limit,     // the engine ended it past its memory limit
    ended_by_shell,   // the shell ended it
};

// Events of one window.
struct WindowEvent {
    // quit_requested: the user pressed the window's quit key (Ctrl+Q).
    // web_process_ended: the page's process is gone; the view shows nothing
    // until it loads again.
    enum class Kind { close_requested, focus_changed, quit_requested, web_process_ended, other };
    Kind kind = Kind::other;
    bool focused = false;  // for focus_changed: true when the window gained focus
    WebProcessEnd process_end = WebProcessEnd::crashed;  // for web_process_ended
};

// A window's answer to an event; only close_requested reads it.
struct WindowEventResponse {
    bool prevent_close = false;
};

using WindowEventHandler = std::function<void(const WindowEvent&, WindowEventResponse&)>;

// Decides one navigation of a web view. true lets the web view go ahead,
// false cancels it.
using NavigationHandler = std::function<bool(const NavigationRequest& request)>;

struct WindowSettings {
    std::string label;
    std::string url;  // absolute address loaded first; empty: nothing until load_url
    std::string title;
    int width = 800;   // inner size, logical pixels
    int height = 600;
    bool visible = true;
    NavigationHandler navigation;  // empty: every navigation is allowed
    // Links that ask for a new window (target=_blank, ctrl- or shift-click)
    // become navigations of this view, for `navigation` to decide.
    bool intercept_links = false;
};

// A top-level window holding one web view. Requests are only valid on the GUI
// thread; their results are reported but callers may ignore them.
class Window {
public:
    virtual ~Window() = default;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status set_focus() = 0;
    // Shows the window and raises it, unminimised, with the launcher's
    // activation token when there is one (empty: none) for the window system.
    virtual Status present(const std::string& activation_token) = 0;
    // Asks the window system to minimise the window.
    virtual Status minimize() = 0;
    virtual Status set_resizable(bool resizable) = 0;
    virtual void on_window_event(WindowEventHandler handler) = 0;
    // Starts loading `url` in the window's web view; the navigation handler
    // is asked first, as for any other navigation.
    virtual Status load_url(const std::string& url) = 0;
};

// Where the shell's files are: the XDG data home and the program's resources.
class PathResolver {
public:
    virtual ~PathResolver() = default;
    // XDG data home joined with the configured identifier.
    virtual Result<std::filesystem::path> app_local_data_dir() const = 0;
    // The directory holding the installed program's resources.
    virtual Result<std::filesystem::path> resource_dir() const = 0;
};

using SetupHook = std::function<void(Application&)>;

// The running application, handed to the set-up hook and every handler. All of
// it is for the GUI thread only.
class Application {
public:
    virtual ~Application() = default;

    virtual const std::vector<std::string>& arguments() const = 0;  // argv[1..]
    virtual const PathResolver& path() const = 0;

    virtual Result<std::shared_ptr<Window>> create_window(WindowSettings settings) = 0;
    virtual std::shared_ptr<Window> get_window(const std::string& label) const = 0;

    // Ends the event loop; the process then exits with `code`.
    virtual void exit(int code) = 0;

    // Clean-up run on the GUI thread after the exit event, last registered
    // first, right before the process exits (also on a fatal start-up exit
    // through fail_startup).
    virtual void at_exit(std::function<void()> cleanup) = 0;

    // Calls `callback` on the GUI thread whenever `fd` is readable, for the
    // rest of the run. The descriptor stays owned by the caller.
    virtual void watch_readable(int fd, std::function<void()> callback) = 0;
    // Calls `callback` once on the GUI thread after `delay`, unless
    // cancelled before; returns an id for cancel_timer (never 0). GUI thread.
    virtual unsigned run_after(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
    // Cancels a timer that has not run yet; 0 and timers that ran are ignored.
    virtual void cancel_timer(unsigned id) = 0;
    // Calls `callback` on the GUI thread as soon as the loop gets to it. Any
    // thread.
    virtual void run_on_gui_thread(std::function<void()> callback) = 0;
    // The application's actions, one per verb (its quit, the window's open,
    // start-at-login): the tray's items, the window's keys and the desktop
    // (over the session bus, where the application is registered) all
    // activate them. With `state`, the action has a boolean state (a check
    // mark), which only set_action_state changes. GUI thread.
    virtual void add_action(const std::string& name, std::function<void()> activate,
                            std::optional<bool> state = std::nullopt) = 0;
    virtual void set_action_state(const std::string& name, bool state) = 0;
    // Runs the action's activation; an unknown name does nothing.
    virtual void activate_action(const std::string& name) = 0;
    // Ends start-up: runs the at_exit clean-ups, writes `line` and a line feed
    // to standard error and exits with status 101.
    [[noreturn]] virtual void fail_startup(const std::string& line) = 0;
};

}  // namespace nimbel::platform
