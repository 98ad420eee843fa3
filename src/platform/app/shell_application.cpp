#include "src/platform/app/shell_application.h"

#include <gio/gio.h>
#include <gio/gunixconnection.h>
#include <gio/gunixcredentialsmessage.h>
#include <gio/gunixfdlist.h>
#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "src/common/environment.h"
#include "src/common/fd_io.h"
#include "src/common/startup_error.h"
#include "src/platform/app/glib_log_writer.h"

namespace nimbel::platform {

namespace {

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

// The shell opens local files only. GIO's default file system is the
// desktop's (GVfs, where installed), which the first file GTK opens (its
// theme, from its resources) and the web engine's network process would
// activate on the session bus and wait for. The local one is chosen before
// anything of GIO asks, for the shell and the web engine's processes; the
// server and a browser get the environment the shell was started with. A
// choice already made in the environment stands.
void use_local_file_system() { set_own_variable("GIO_USE_VFS", "local"); }

}  // namespace

std::unique_ptr<ShellApplication> ShellApplication::prepare(int argc, char** argv, const PathResolver& paths) {
    // Before anything of GLib's can log: its messages take the shell's own
    // queue to standard error from the first on.
    route_glib_log_through_stderr_queue();
    // The session bus is used from threads of their own (the application's
    // names, notifications): its types are registered here first, on the
    // main thread, before GTK starts registering its own. A type first used
    // on a helper thread while the main thread initialises a class that
    // needs it deadlocks both on GLib's type locks.
    for (const GType type : {G_TYPE_DBUS_CONNECTION, G_TYPE_DBUS_MESSAGE, G_TYPE_DBUS_METHOD_INVOCATION,
                             G_TYPE_DBUS_AUTH_OBSERVER, G_TYPE_DBUS_PROXY, G_TYPE_SOCKET_CLIENT,
                             G_TYPE_SOCKET_CONNECTION, G_TYPE_UNIX_CONNECTION, G_TYPE_UNIX_SOCKET_ADDRESS,
                             G_TYPE_UNIX_FD_LIST, G_TYPE_UNIX_CREDENTIALS_MESSAGE, G_TYPE_CREDENTIALS, G_TYPE_SOCKET,
                             G_TYPE_CANCELLABLE, G_TYPE_TASK}) {
        g_type_class_unref(g_type_class_ref(type));
    }
    use_local_file_system();
    std::vector<std::string> arguments;
    for (int i = 1; i < argc && argv != nullptr; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
    auto app = std::make_unique<ShellApplication>(std::move(arguments), paths);
    app->argc_ = argc;
    app->argv_ = argv;
    return app;
}

ShellApplication::ShellApplication(std::vector<std::string> arguments, const PathResolver& paths)
    : arguments_(std::move(arguments)), paths_(paths), loop_(g_main_loop_new(nullptr, FALSE)) {}

ShellApplication::~ShellApplication() {
    for (unsigned id : watches_) g_source_remove(id);
    toolkit_.reset();
    g_main_loop_unref(loop_);
}

void ShellApplication::attach_toolkit(std::unique_ptr<Toolkit> toolkit) {
    if (!toolkit_) toolkit_ = std::move(toolkit);
}

Result<std::shared_ptr<Window>> ShellApplication::create_window(WindowSettings settings) {
    if (!toolkit_) return Result<std::shared_ptr<Window>>::fail("no windows before the toolkit has started");
    return toolkit_->create_window(std::move(settings));
}

std::shared_ptr<Window> ShellApplication::get_window(const std::string& label) const {
    return toolkit_ ? toolkit_->get_window(label) : nullptr;
}

void ShellApplication::end_now(int code) {
    exit_code_ = code;
    exit_requested_ = true;
    cleanups_.run_all();
    end_process(code);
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

void ShellApplication::at_exit_first(std::function<void()> cleanup) { cleanups_.add_first(std::move(cleanup)); }

void ShellApplication::watch_readable(int fd, std::function<void()> callback) {
    auto* watch = new ReadableWatch{std::move(callback)};
    const auto condition = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);
    watches_.push_back(g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, condition, on_fd_readable, watch, free_watch));
}

namespace {

struct TimerRun {
    ShellApplication* app;
    unsigned id = 0;
};

}  // namespace

unsigned ShellApplication::run_after(std::chrono::milliseconds delay, std::function<void()> callback) {
    auto* run = new TimerRun{this};
    const auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(delay.count(), 0));
    run->id = g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            auto* run = static_cast<TimerRun*>(data);
            auto& timers = run->app->timers_;
            const auto found = timers.find(run->id);
            if (found == timers.end()) return G_SOURCE_REMOVE;
            std::function<void()> callback = std::move(found->second);
            timers.erase(found);
            try {
                callback();
            } catch (...) {
                // Run-time failures of a timer are its owner's business.
            }
            return G_SOURCE_REMOVE;
        },
        run, [](gpointer data) { delete static_cast<TimerRun*>(data); });
    timers_.emplace(run->id, std::move(callback));
    return run->id;
}

void ShellApplication::cancel_timer(unsigned id) {
    if (timers_.erase(id) != 0) g_source_remove(id);
}

void ShellApplication::run_on_gui_thread(std::function<void()> callback) {
    // A source of its own, not g_main_context_invoke: that would run the
    // callback on the calling thread whenever the loop does not hold the
    // context at that moment.
    auto* job = new std::function<void()>(std::move(callback));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
            }
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

void ShellApplication::on_startup_failure(std::function<void(const std::string&)> notice) {
    failure_notice_ = std::move(notice);
}

void ShellApplication::fail_startup(const std::string& line) {
    cleanups_.run_all();
    if (toolkit_) toolkit_->end_startup_feedback();
    if (failure_notice_) {
        try {
            // Its first line: what failed. The details stay on standard error.
            failure_notice_(line.substr(0, line.find('\n')));
        } catch (...) {
        }
    }
    write_final_stderr_line(line + "\n");
    end_process(startup_failure_status);
}

void ShellApplication::run(SetupHook setup, RunEventHandler handler) {
    setup_ = std::move(setup);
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
    run_step([this, &hook] {
        if (hook) hook(*this);
    });
    emit(RunEvent::ready);
}

void ShellApplication::run_step(const std::function<void()>& step) {
    try {
        step();
    } catch (const StartupError& error) {
        fail_startup(error.line());
    } catch (const std::exception& error) {
        fail_startup(error.what());
    } catch (...) {
        fail_startup("the set-up hook failed");
    }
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
    // The lines still queued for standard error, unless its reader has
    // stalled: then what is left is lost rather than the exit held up.
    flush_stderr_lines(std::chrono::seconds(2));
    // _exit, not exit: detached background threads (the server's output
    // relays, the status poller, notification tasks) may still be running,
    // and static destructors or atexit handlers would tear down objects
    // those threads use.
    ::_exit(code);
}

}  // namespace nimbel::platform
