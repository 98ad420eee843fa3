#include "src/platform/app/shell_application.h"

#include <gtk/gtk.h>
#include <gio/gunixconnection.h>
#include <gio/gunixcredentialsmessage.h>
#include <gio/gunixfdlist.h>
#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "src/common/environment.h"
#include "src/common/fd_io.h"
#include "src/common/startup_error.h"

// The shell's GtkApplication: GTK's own, but for the platform data of what
// comes in over the bus, which is bounded before GTK or the shell sees it.
struct NimbelApplication {
    GtkApplication parent;
};
struct NimbelApplicationClass {
    GtkApplicationClass parent_class;
};
GType nimbel_application_get_type();
G_DEFINE_TYPE(NimbelApplication, nimbel_application, GTK_TYPE_APPLICATION)

namespace nimbel::platform {
namespace {

constexpr const char* shell_key = "nimbel-shell-application";

// Longest platform-data value passed on, and the most entries: activation
// tokens and startup ids are far shorter, and a call carries two or three.
constexpr gsize max_value_length = 512;
constexpr std::size_t max_entries = 8;

PlatformData bounded_platform_data(GVariant* dictionary) {
    PlatformData data;
    if (dictionary == nullptr || !g_variant_is_of_type(dictionary, G_VARIANT_TYPE_VARDICT)) return data;
    GVariantIter iter;
    g_variant_iter_init(&iter, dictionary);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (data.size() < max_entries && g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            gsize length = 0;
            const gchar* text = g_variant_get_string(value, &length);
            if (length <= max_value_length) data.emplace_back(key, std::string(text, length));
        }
        g_variant_unref(value);
    }
    return data;
}

}  // namespace
}  // namespace nimbel::platform

static void nimbel_application_before_emit(GApplication* application, GVariant* platform_data) {
    auto data = nimbel::platform::bounded_platform_data(platform_data);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const auto& [key, value] : data) {
        g_variant_builder_add(&builder, "{sv}", key.c_str(), g_variant_new_string(value.c_str()));
    }
    GVariant* bounded = g_variant_ref_sink(g_variant_builder_end(&builder));
    if (auto* shell = static_cast<nimbel::platform::ShellApplication*>(
            g_object_get_data(G_OBJECT(application), nimbel::platform::shell_key))) {
        shell->note_platform_data(std::move(data));
    }
    G_APPLICATION_CLASS(nimbel_application_parent_class)->before_emit(application, bounded);
    g_variant_unref(bounded);
}

static void nimbel_application_class_init(NimbelApplicationClass* klass) {
    G_APPLICATION_CLASS(klass)->before_emit = nimbel_application_before_emit;
}

static void nimbel_application_init(NimbelApplication*) {}

namespace nimbel::platform {

void ExitCleanups::add(std::function<void()> cleanup) {
    if (cleanup) cleanups_.push_back(std::move(cleanup));
}

void ExitCleanups::add_first(std::function<void()> cleanup) {
    if (cleanup) first_.push_back(std::move(cleanup));
}

void ExitCleanups::run_all() noexcept {
    for (auto* list : {&first_, &cleanups_}) {
        while (!list->empty()) {
            // Taken off the list before it runs, so a clean-up that ends up
            // here again (through a fatal exit of its own) does not run twice.
            std::function<void()> cleanup = std::move(list->back());
            list->pop_back();
            try {
                cleanup();
            } catch (...) {
            }
            // One registered meanwhile with add_first still runs first.
            if (list == &cleanups_ && !first_.empty()) {
                run_all();
                return;
            }
        }
    }
}

namespace {

const char* log_domain(const GLogField* fields, gsize count) {
    for (gsize i = 0; i < count; ++i) {
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) {
            return static_cast<const char*>(fields[i].value);
        }
    }
    return nullptr;
}

GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    if (g_log_writer_default_would_drop(level, log_domain(fields, count))) return G_LOG_WRITER_HANDLED;
    if (g_log_writer_is_journald(STDERR_FILENO)) return g_log_writer_default(level, fields, count, nullptr);
    gchar* text = g_log_writer_format_fields(level, fields, count, FALSE);
    if (text == nullptr) return G_LOG_WRITER_UNHANDLED;
    try {
        const std::string line = std::string(text) + "\n";
        if ((level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) != 0) {
            write_final_stderr_line(line);
        } else {
            write_stderr_line(line);
        }
    } catch (...) {
    }
    g_free(text);
    return G_LOG_WRITER_HANDLED;
}

using Callback = std::function<void()>;

gboolean on_fd_readable(gint, GIOCondition, gpointer data) {
    try {
        (*static_cast<Callback*>(data))();
    } catch (...) {
        // Run-time failures of a watcher are its own business.
    }
    return G_SOURCE_CONTINUE;
}

// A timer's or a queued call's one run.
gboolean run_once(gpointer data) {
    try {
        (*static_cast<Callback*>(data))();
    } catch (...) {
        // Run-time failures of a callback are its owner's business.
    }
    return G_SOURCE_REMOVE;
}

void free_callback(gpointer data) { delete static_cast<Callback*>(data); }

GtkApplication* new_gtk_application(GApplicationFlags flags) {
    return GTK_APPLICATION(g_object_new(nimbel_application_get_type(), "flags", flags, nullptr));
}

}  // namespace

void route_glib_log_through_stderr_queue() noexcept {
    static std::once_flag installed;
    std::call_once(installed, [] { g_log_set_writer_func(write_log, nullptr, nullptr); });
}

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
    // The shell opens local files only. GIO's default file system is the
    // desktop's (GVfs, where installed), which the first file GTK opens (its
    // theme, from its resources) and the web engine's network process would
    // activate on the session bus and wait for. The local one is chosen
    // before anything of GIO asks, for the shell and the web engine's
    // processes; the server and a browser get the environment the shell was
    // started with. A choice already made in the environment stands.
    set_own_variable("GIO_USE_VFS", "local");
    return std::unique_ptr<ShellApplication>(new ShellApplication(argc, argv, paths));
}

ShellApplication::ShellApplication(int argc, char** argv, const PathResolver& paths)
    : argc_(argc), argv_(argv), paths_(paths), gapp_(new_gtk_application(G_APPLICATION_DEFAULT_FLAGS)) {
    for (int i = 1; i < argc && argv != nullptr; ++i) arguments_.emplace_back(argv[i] != nullptr ? argv[i] : "");
    connect_application();
}

ShellApplication::~ShellApplication() {
    for (unsigned id : watches_) g_source_remove(id);
    toolkit_.reset();
    g_object_unref(gapp_);
}

void ShellApplication::connect_application() {
    g_object_set_data(G_OBJECT(gapp_), shell_key, this);
    g_signal_connect(gapp_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         static_cast<ShellApplication*>(self)->activated();
                     }),
                     this);
}

void ShellApplication::add_action(const std::string& name, std::function<void()> activate, std::optional<bool> state) {
    actions_[name] = std::move(activate);
    GSimpleAction* action = state ? g_simple_action_new_stateful(name.c_str(), nullptr, g_variant_new_boolean(*state))
                                  : g_simple_action_new(name.c_str(), nullptr);
    // Whoever activates it, the application's own activation runs; the state
    // changes only as that one sets it.
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* action, GVariant*, gpointer self) {
                         static_cast<ShellApplication*>(self)->activate_action(g_action_get_name(G_ACTION(action)));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(gapp_), G_ACTION(action));
    g_object_unref(action);
}

void ShellApplication::set_action_state(const std::string& name, bool state) {
    GAction* action = g_action_map_lookup_action(G_ACTION_MAP(gapp_), name.c_str());
    if (action != nullptr && G_IS_SIMPLE_ACTION(action) && g_action_get_state_type(action) != nullptr) {
        g_simple_action_set_state(G_SIMPLE_ACTION(action), g_variant_new_boolean(state ? TRUE : FALSE));
    }
}

void ShellApplication::activate_action(const std::string& name) {
    const auto found = actions_.find(name);
    if (found == actions_.end()) return;
    // A copy: the activation may replace the action.
    const std::function<void()> activate = found->second;
    try {
        if (activate) activate();
    } catch (...) {
        // A failed action is its owner's business.
    }
}

namespace {

// Whether a session bus may be there: its address given, or the user's
// socket. Never X11 autolaunch, which would start a bus of its own that
// nobody else uses.
bool session_bus_named() {
    if (const gchar* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && address[0] != '\0') {
        return true;
    }
    const gchar* runtime = g_getenv("XDG_RUNTIME_DIR");
    const std::string dir = runtime != nullptr && runtime[0] == '/' ? std::string(runtime)
                                                                    : "/run/user/" + std::to_string(::geteuid());
    return g_file_test((dir + "/bus").c_str(), G_FILE_TEST_EXISTS) != FALSE;
}

}  // namespace

void ShellApplication::register_application(const std::string& application_id, const std::string& data_dir) {
    if (!application_id.empty() && g_application_id_is_valid(application_id.c_str()) && session_bus_named()) {
        g_application_set_application_id(G_APPLICATION(gapp_), application_id.c_str());
    }
    const bool with_id = g_application_get_application_id(G_APPLICATION(gapp_)) != nullptr;
    GError* error = nullptr;
    const bool registered = g_application_register(G_APPLICATION(gapp_), nullptr, &error) != FALSE;
    std::string reason = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    if (!registered && !with_id) fail_startup("failed to register the application: " + reason);
    // With an id, registration fails or finds a remote instance only when
    // another connection has the name (registration asks a GApplication
    // owner for its actions, and fails on any other).
    if (!registered || g_application_get_is_remote(G_APPLICATION(gapp_))) {
        // Another connection has the name: this instance runs unreachable,
        // as a plain application of its own.
        write_stderr_line("[bus] " + application_id + " is taken on the session bus: later starts on " + data_dir +
                          " cannot reach this instance\n");
        g_object_unref(gapp_);
        gapp_ = new_gtk_application(G_APPLICATION_NON_UNIQUE);
        connect_application();
        if (!g_application_register(G_APPLICATION(gapp_), nullptr, nullptr)) {
            fail_startup("failed to register the application");
        }
    }
    GDBusConnection* connection = g_application_get_dbus_connection(G_APPLICATION(gapp_));
    if (connection == nullptr) return;
    // The session is over when its bus goes: the shell ends as on a lost
    // display, in order, rather than by GLib's SIGTERM.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    g_signal_connect(connection, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                         write_stderr_line("lost the connection to the session bus; stopping\n");
                         static_cast<ShellApplication*>(self)->exit(0);
                     }),
                     this);
    // Before anything else of a quit, whenever the other clean-ups were
    // registered: a start meanwhile finds no instance to hand over to, and
    // waits for the lock instead.
    cleanups_.add_first([connection = static_cast<GDBusConnection*>(g_object_ref(connection)), application_id] {
        if (!g_dbus_connection_is_closed(connection)) {
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                g_variant_new("(s)", application_id.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                nullptr, nullptr);
            if (reply != nullptr) g_variant_unref(reply);
        }
        g_object_unref(connection);
    });
}

void ShellApplication::on_remote_activation(std::function<void(const std::string&)> handler) {
    on_remote_activation_ = std::move(handler);
}

void ShellApplication::note_platform_data(PlatformData data) {
    latest_platform_data_ = std::move(data);
}

void ShellApplication::activated() {
    // The first activation is g_application_run's own: the set-up hook.
    if (!activated_once_) {
        activated_once_ = true;
        run_setup_hook();
        return;
    }
    // A later start: at most one raise waits for the loop, with the latest
    // token.
    pending_token_ = activation_token_of(latest_platform_data_);
    latest_platform_data_.clear();
    if (raise_queued_) return;
    raise_queued_ = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE, run_once,
        new Callback([this] {
            raise_queued_ = false;
            const std::string token = std::move(pending_token_);
            pending_token_.clear();
            if (on_remote_activation_) on_remote_activation_(token);
        }),
        free_callback);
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
    g_application_quit(G_APPLICATION(gapp_));
}

void ShellApplication::at_exit(std::function<void()> cleanup) { cleanups_.add(std::move(cleanup)); }

void ShellApplication::watch_readable(int fd, std::function<void()> callback) {
    const auto condition = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);
    watches_.push_back(g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, condition, on_fd_readable,
                                          new Callback(std::move(callback)), free_callback));
}

unsigned ShellApplication::run_after(std::chrono::milliseconds delay, std::function<void()> callback) {
    const auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(delay.count(), 0));
    return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_once, new Callback(std::move(callback)), free_callback);
}

void ShellApplication::cancel_timer(unsigned id) {
    // A timer that has run is no longer found in the context.
    GSource* timer = id != 0 ? g_main_context_find_source_by_id(nullptr, id) : nullptr;
    if (timer != nullptr) g_source_destroy(timer);
}

void ShellApplication::run_on_gui_thread(std::function<void()> callback) {
    // A source of its own, not g_main_context_invoke: that would run the
    // callback on the calling thread whenever the loop does not hold the
    // context at that moment.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new Callback(std::move(callback)), free_callback);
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

void ShellApplication::run(SetupHook setup) {
    setup_ = std::move(setup);
    if (!exit_requested_) {
        // The application runs until its exit, with its window hidden or
        // none at all (the tray's only). Its first activation runs the hook
        // before the loop runs anything else.
        g_application_hold(G_APPLICATION(gapp_));
        g_application_run(G_APPLICATION(gapp_), 0, nullptr);
    }
    cleanups_.run_all();
    end_process(exit_code_);
}

void ShellApplication::run_setup_hook() {
    // The hook runs once; it is discarded before it runs.
    SetupHook hook = std::move(setup_);
    setup_ = nullptr;
    run_step([this, &hook] {
        if (hook) hook(*this);
    });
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
