#include "src/platform/gtk/shell_application.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "src/common/startup_error.h"
#include "src/platform/gtk/content_scheme.h"

namespace nimbel::platform::gtk {

namespace {

[[noreturn]] void missing_service(const char* name) {
    std::fprintf(stderr, "the %s service was not registered with the application\n", name);
    std::fflush(stderr);
    std::abort();
}

struct ReadableWatch {
    std::function<void()> callback;
};

gboolean on_fd_readable(gint, GIOCondition, gpointer data) {
    try {
        static_cast<ReadableWatch*>(data)->callback();
    } catch (...) {
        // Run-time failures of a watcher are its own business.
    }
    return G_SOURCE_CONTINUE;
}

void free_watch(gpointer data) { delete static_cast<ReadableWatch*>(data); }

}  // namespace

ShellApplication::ShellApplication(config::BuiltInConfiguration configuration, std::vector<std::string> arguments,
                                   ShellServices services, SetupHook setup)
    : configuration_(std::move(configuration)),
      arguments_(std::move(arguments)),
      services_(std::move(services)),
      setup_(std::move(setup)),
      path_(configuration_.shell.identifier, configuration_.shell.product_name),
      loop_(g_main_loop_new(nullptr, FALSE)) {}

ShellApplication::~ShellApplication() {
    for (unsigned id : watches_) g_source_remove(id);
    windows_.clear();
    engine_.reset();
    g_main_loop_unref(loop_);
}

Result<std::shared_ptr<Window>> ShellApplication::create_window(WindowSettings settings) {
    using R = Result<std::shared_ptr<Window>>;
    if (settings.label.empty()) return R::fail("a window needs a label");
    if (windows_.count(settings.label) != 0) {
        return R::fail("a window with the label \"" + settings.label + "\" already exists");
    }
    if (!engine_) {
        auto data_dir = path_.app_local_data_dir();
        if (!data_dir) return R::fail(data_dir.error());
        auto engine = WebEngine::create(data_dir.value());
        if (!engine) return R::fail(engine.error());
        engine_ = std::move(engine).value();
    }

    bridge::BridgeOptions bridge_options;
    bridge_options.window_label = settings.label;
    bridge_options.webview_label = settings.label;
    bridge_options.link_interception = services_.url_opener != nullptr;
    bridge_options.private_schemes = {std::string(content_scheme)};

    const std::string label = settings.label;
    auto window = WebWindow::create(std::move(settings), *engine_, std::move(bridge_options),
                                    [this](const std::string& gone) { window_destroyed(gone); });
    windows_.emplace(label, window);
    return R::ok(std::move(window));
}

std::shared_ptr<Window> ShellApplication::get_window(const std::string& label) const {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

void ShellApplication::window_destroyed(const std::string& label) {
    windows_.erase(label);
    // As in any windowed application: when the last window is closed for
    // good, the application ends.
    if (windows_.empty() && !exit_requested_) exit(0);
}

void ShellApplication::exit(int code) {
    exit_code_ = code;
    exit_requested_ = true;
    if (!emitting_exit_requested_) {
        emitting_exit_requested_ = true;
        emit(RunEvent::exit_requested);
        emitting_exit_requested_ = false;
    }
    g_main_loop_quit(loop_);
}

void ShellApplication::at_exit(std::function<void()> cleanup) { cleanups_.add(std::move(cleanup)); }

void ShellApplication::watch_readable(int fd, std::function<void()> callback) {
    auto* watch = new ReadableWatch{std::move(callback)};
    const auto condition = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);
    watches_.push_back(g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, condition, on_fd_readable, watch, free_watch));
}

void ShellApplication::fail_startup(const std::string& line) {
    cleanups_.run_all();
    std::fputs((line + "\n").c_str(), stderr);
    end_process(startup_failure_status);
}

Autostart& ShellApplication::autostart() {
    if (!services_.autostart) missing_service("autostart");
    return *services_.autostart;
}

Notifier& ShellApplication::notifier() {
    if (!services_.notifier) missing_service("notification");
    return *services_.notifier;
}

UrlOpener& ShellApplication::url_opener() {
    if (!services_.url_opener) missing_service("URL opener");
    return *services_.url_opener;
}

void ShellApplication::run(RunEventHandler handler) {
    run_handler_ = std::move(handler);
    // High priority: the hook runs before anything else the loop has queued.
    g_idle_add_full(G_PRIORITY_HIGH, on_loop_started, this, nullptr);
    if (!exit_requested_) g_main_loop_run(loop_);
    emit(RunEvent::exit);
    cleanups_.run_all();
    end_process(exit_code_);
}

int ShellApplication::on_loop_started(void* data) {
    auto* self = static_cast<ShellApplication*>(data);
    self->run_setup_hook();
    return G_SOURCE_REMOVE;
}

void ShellApplication::run_setup_hook() {
    // The hook runs once; it is discarded before it runs.
    SetupHook hook = std::move(setup_);
    setup_ = nullptr;
    try {
        if (hook) hook(*this);
    } catch (const StartupError& error) {
        fail_startup(error.line());
    } catch (const std::exception& error) {
        fail_startup(error.what());
    } catch (...) {
        fail_startup("the set-up hook failed");
    }
    emit(RunEvent::ready);
}

void ShellApplication::emit(RunEvent event) noexcept {
    if (!run_handler_) return;
    try {
        run_handler_(*this, event);
    } catch (...) {
        // A run-event handler reports nothing; its failure ends nothing.
    }
}

void ShellApplication::end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit, not exit: detached background threads (the server's output
    // relays, the status poller, notification tasks) may still be running,
    // and static destructors or atexit handlers would tear down objects
    // those threads use.
    ::_exit(code);
}

}  // namespace nimbel::platform::gtk
