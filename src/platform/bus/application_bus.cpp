#include "src/platform/bus/application_bus.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "src/platform/bus/application_identity.h"
#include "src/platform/gtk/gobject_ptr.h"

namespace nimbel::platform {
namespace {

constexpr const char* application_interface = "org.freedesktop.Application";
constexpr const char* quit_action = "quit";

// GLib checks a call's argument types against this description before on_method_call() runs, and
// the argument positions used there rely on that.
constexpr const char* introspection_xml =
    "<node>"
    "  <interface name='org.freedesktop.Application'>"
    "    <method name='Activate'>"
    "      <arg type='a{sv}' name='platform_data' direction='in'/>"
    "    </method>"
    "    <method name='Open'>"
    "      <arg type='as' name='uris' direction='in'/>"
    "      <arg type='a{sv}' name='platform_data' direction='in'/>"
    "    </method>"
    "    <method name='ActivateAction'>"
    "      <arg type='s' name='action_name' direction='in'/>"
    "      <arg type='av' name='parameter' direction='in'/>"
    "      <arg type='a{sv}' name='platform_data' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

// Longest platform-data value passed on, and the most entries: activation
// tokens and startup ids are far shorter, and a call carries two or three.
constexpr gsize max_value_length = 512;
constexpr std::size_t max_entries = 8;

using ConnectionRef = gtk::GObjectPtr<GDBusConnection>;
using ErrorRef = gtk::GErrorPtr;

using VariantRef = gtk::GVariantPtr;
using NodeInfoRef = gtk::Owned<GDBusNodeInfo, g_dbus_node_info_unref>;

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the socket "bus"
// in the user's runtime directory. Never X11 autolaunch, which would start
// a bus of its own that nobody else uses, and again at every attempt.
std::string session_bus_address() {
    if (const gchar* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && address[0] != '\0') {
        return address;
    }
    const gchar* runtime = g_getenv("XDG_RUNTIME_DIR");
    // An unset or relative runtime directory is passed over: user 1000 without one gets
    // /run/user/1000, and the address becomes unix:path=/run/user/1000/bus.
    const std::string dir =
        runtime != nullptr && runtime[0] == '/' ? std::string(runtime) : "/run/user/" + std::to_string(::geteuid());
    // Characters with a meaning in D-Bus addresses, such as a comma, must be escaped; a space in
    // the directory becomes %20.
    gtk::GCharPtr escaped(g_dbus_address_escape_value((dir + "/bus").c_str()));
    return std::string("unix:path=") + escaped.get();
}

// A private connection: its closing never ends the process, and it shares no
// state with the toolkit's or the indicator library's connection. Its
// signals ("closed") come in the context that is the calling thread's
// default.
Result<ConnectionRef> connect_session_bus() {
    GError* raw = nullptr;
    // As a message bus connection it says Hello to the daemon during set-up and so gets the unique
    // name that connect_once() reads.
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(session_bus_address().c_str(), flags, nullptr, nullptr, &raw);
    if (connection == nullptr) {
        ErrorRef error(raw);
        return Result<ConnectionRef>::fail(error ? error->message : "cannot connect to the session bus");
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return Result<ConnectionRef>::ok(ConnectionRef(connection));
}

PlatformData read_platform_data(GVariant* dictionary) {
    PlatformData data;
    if (dictionary == nullptr || !g_variant_is_of_type(dictionary, G_VARIANT_TYPE_VARDICT)) return data;
    GVariantIter iter;
    g_variant_iter_init(&iter, dictionary);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (data.size() < max_entries && g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        VariantRef owned(value);
        if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) continue;
        gsize length = 0;
        const gchar* text = g_variant_get_string(value, &length);
        if (length > max_value_length) continue;
        data.emplace_back(key, std::string(text, length));
    }
    return data;
}

// Work handed to the GUI thread. GLib orders the hand-over with locks of its
// own that thread checkers cannot see; the flag says the same in C++.
struct GuiJob {
    std::function<void()> work;
    std::atomic<bool> published{false};
};

// Runs `job` on the GUI thread (the default main context); what it throws
// is dropped there.
void run_on_gui_thread(std::function<void()> job) {
    // On the heap because the job may run after this function has returned; the destroy callback
    // deletes it when the source is done with, whether or not it ran.
    auto* owned = new GuiJob{std::move(job)};
    owned->published.store(true, std::memory_order_release);
    // GLib runs the callback at once when the caller already owns the default context. The service
    // thread has another thread-default context, so from there the job is queued and the call
    // returns without waiting.
    g_main_context_invoke_full(
        g_main_context_default(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<GuiJob*>(data);
            if (!job->published.load(std::memory_order_acquire)) return G_SOURCE_REMOVE;
            try {
                job->work();
            } catch (...) {
                // A failed raise or quit is the handler's business; the
                // caller got its answer.
            }
            return G_SOURCE_REMOVE;
        },
        owned, [](gpointer data) { delete static_cast<GuiJob*>(data); });
}

}  // namespace

// Everything but the constructor, the destructor and start() runs on the
// service's own thread, in its own context.
struct ApplicationBusService::Impl {
    struct Handlers {
        ActivationHandler on_activate;
        std::function<void()> on_quit;
        std::function<void()> on_lost;
    };

    // At most one raise waits for the GUI thread: a call while one waits
    // only replaces its platform data, so a flood of calls queues nothing.
    struct PendingRaise {
        std::mutex mutex;
        bool queued = false;
        PlatformData data;
    };

    std::vector<BusApplicationName> names;
    std::string application_id;
    // Shared with the jobs still queued for the GUI thread.
    std::shared_ptr<const Handlers> handlers;
    std::shared_ptr<PendingRaise> pending_raise = std::make_shared<PendingRaise>();

    gtk::GMainContextPtr context{g_main_context_new()};
    gtk::GMainLoopPtr loop{g_main_loop_new(context.get(), FALSE)};
    std::thread thread;
    NodeInfoRef node;
    gtk::GObjectPtr<GSimpleActionGroup> actions;

    // The current connection and what is exported on it.
    ConnectionRef connection;
    guint registration = 0;
    guint actions_export = 0;
    gulong closed_handler = 0;

    // `claims` and `unique_name` count only when `connected` is true; a connection lost midway can
    // leave claims behind.
    struct Attempt {
        bool connected = false;
        std::vector<NameClaim> claims;
        std::string unique_name;
    };

    explicit Impl(BusServiceSettings settings)
        : names(std::move(settings.names)),
          application_id(std::move(settings.application_id)),
          handlers(std::make_shared<const Handlers>(Handlers{std::move(settings.on_activate),
                                                             std::move(settings.on_quit),
                                                             std::move(settings.on_lost)})),
          actions(gtk::adopt(g_simple_action_group_new())) {
        node.reset(g_dbus_node_info_new_for_xml(introspection_xml, nullptr));
        GSimpleAction* quit = g_simple_action_new(quit_action, nullptr);
        g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                             static_cast<Impl*>(data)->quit_asked();
                         }),
                         this);
        g_action_map_add_action(G_ACTION_MAP(actions.get()), G_ACTION(quit));
        g_object_unref(quit);
    }

    // Asks the loop to stop and waits for the thread. A connection attempt under way is finished
    // first, because it occupies the same loop.
    ~Impl() {
        if (thread.joinable()) {
            // Through the loop's own context: a quit before the loop runs
            // would be lost.
            g_main_context_invoke(
                context.get(),
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop.get());
            thread.join();
        }
    }

    void run() {
        g_main_context_push_thread_default(context.get());
        g_main_loop_run(loop.get());
        // Closing the connection gives the names up.
        drop_connection(true);
        g_main_context_pop_thread_default(context.get());
    }

    // Captures the shared handlers instead of `this`, so a queued job stays valid when the service
    // is destroyed before it runs.
    void quit_asked() {
        run_on_gui_thread([handlers = handlers] {
            if (handlers->on_quit) handlers->on_quit();
        });
    }

    // Takes down what was set up on the connection and forgets it; without a connection it does
    // nothing. `close` is false when the connection is already closed. The "closed" handler goes
    // first, so that a close made here does not come back through on_closed() and plan another
    // attempt.
    void drop_connection(bool close) {
        if (!connection) return;
        if (closed_handler != 0) g_signal_handler_disconnect(connection.get(), closed_handler);
        if (registration != 0) g_dbus_connection_unregister_object(connection.get(), registration);
        if (actions_export != 0) g_dbus_connection_unexport_action_group(connection.get(), actions_export);
        closed_handler = registration = actions_export = 0;
        if (close) g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
        connection.reset();
    }

    // The one attempt: a connection, the interfaces on it, the names asked
    // for.
    Attempt connect_once() {
        Attempt attempt;
        auto made = connect_session_bus();
        if (!made || !node) return attempt;
        connection = std::move(made).value();
        closed_handler = g_signal_connect(connection.get(), "closed", G_CALLBACK(&Impl::on_closed), this);

        static const GDBusInterfaceVTable vtable{&Impl::on_method_call, nullptr, nullptr, {}};
        const std::string& path = names.front().object_path;
        registration = g_dbus_connection_register_object(
            connection.get(), path.c_str(), g_dbus_node_info_lookup_interface(node.get(), application_interface),
            &vtable, this, nullptr, nullptr);
        actions_export = g_dbus_connection_export_action_group(connection.get(), path.c_str(),
                                                               G_ACTION_GROUP(actions.get()), nullptr);
        if (registration == 0 || actions_export == 0) {
            drop_connection(true);
            return attempt;
        }
        for (const BusApplicationName& name : names) {
            // DBUS_NAME_FLAG_DO_NOT_QUEUE: a name that is taken stays the
            // other owner's; this process does not wait in line for it.
            VariantRef reply(g_dbus_connection_call_sync(
                connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", name.name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
            guint32 answer = 0;
            if (reply) g_variant_get(reply.get(), "(u)", &answer);
            // 1: primary owner; 4: already the owner.
            attempt.claims.push_back(answer == 1 || answer == 4 ? NameClaim::owned : NameClaim::taken);
        }
        if (g_dbus_connection_is_closed(connection.get())) {
            // Gone while the names were asked for: "closed" tells the GUI
            // thread.
            return attempt;
        }
        attempt.connected = true;
        if (const gchar* unique = g_dbus_connection_get_unique_name(connection.get())) attempt.unique_name = unique;
        return attempt;
    }

    void publish(const Attempt& attempt) const {
        publish_application_identity(
            {application_id, names.front().object_path, attempt.connected ? attempt.unique_name : std::string()});
    }

    static void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
        // The session's bus is gone: the application ends (on_lost); no
        // other bus is looked for.
        auto* self = static_cast<Impl*>(data);
        self->drop_connection(false);
        self->publish_no_connection();
        run_on_gui_thread([handlers = self->handlers] {
            if (handlers->on_lost) handlers->on_lost();
        });
    }

    void publish_no_connection() const {
        run_on_gui_thread([identity = ApplicationIdentity{application_id, names.front().object_path, ""}] {
            publish_application_identity(identity);
        });
    }

    void queue_raise(PlatformData data) {
        {
            std::lock_guard lock(pending_raise->mutex);
            pending_raise->data = std::move(data);
            if (pending_raise->queued) return;
            pending_raise->queued = true;
        }
        run_on_gui_thread([handlers = handlers, pending = pending_raise] {
            PlatformData latest;
            {
                std::lock_guard lock(pending->mutex);
                latest = std::move(pending->data);
                pending->data.clear();
                pending->queued = false;
            }
            if (handlers->on_activate) handlers->on_activate(latest);
        });
    }

    static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::string called = method;
        if (called == "ActivateAction") {
            const gchar* action = nullptr;
            g_variant_get_child(parameters, 0, "&s", &action);
            if (action == nullptr || std::string(action) != quit_action) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED,
                                                      "no such action");
                return;
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
            self->quit_asked();
            return;
        }
        if (called != "Activate" && called != "Open") {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "no such method");
            return;
        }
        const gsize index = called == "Activate" ? 0 : 1;
        VariantRef platform_data(g_variant_get_child_value(parameters, index));
        self->queue_raise(read_platform_data(platform_data.get()));
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
};

Result<std::unique_ptr<ApplicationBusService>> ApplicationBusService::start(BusServiceSettings settings) {
    using R = Result<std::unique_ptr<ApplicationBusService>>;
    // The object path is read with names.front(), which needs at least one entry.
    if (settings.names.empty()) return R::fail("no bus name to ask for");
    auto impl = std::make_unique<Impl>(std::move(settings));

    std::promise<Impl::Attempt> first;
    auto first_done = first.get_future();
    // Points into this stack frame, which stays valid because start() waits on the future until
    // the job has set its result.
    struct FirstJob {
        Impl* impl;
        std::promise<Impl::Attempt>* result;
    } job{impl.get(), &first};
    // Queued in the service's context, for its thread to run first.
    GSource* first_attempt = g_idle_source_new();
    g_source_set_callback(
        first_attempt,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<FirstJob*>(data);
            job->result->set_value(job->impl->connect_once());
            return G_SOURCE_REMOVE;
        },
        &job, nullptr);
    g_source_attach(first_attempt, impl->context.get());
    g_source_unref(first_attempt);
    try {
        impl->thread = std::thread([self = impl.get()] { self->run(); });
    } catch (const std::system_error& error) {
        // Nothing has run without the thread; destroying `impl` releases the context and the
        // source queued in it.
        return R::fail(error.what());
    }
    const Impl::Attempt attempt = first_done.get();
    impl->publish(attempt);
    std::vector<NameClaim> claims = attempt.connected ? attempt.claims : std::vector<NameClaim>{};
    return R::ok(std::unique_ptr<ApplicationBusService>(new ApplicationBusService(std::move(impl), std::move(claims))));
}

ApplicationBusService::ApplicationBusService(std::unique_ptr<Impl> impl, std::vector<NameClaim> first_claims)
    : impl_(std::move(impl)), first_claims_(std::move(first_claims)) {}

// Defined here, where Impl is complete; destroying `impl_` stops and joins the service thread.
ApplicationBusService::~ApplicationBusService() = default;

void ApplicationBusService::release_names() {
    if (!impl_->thread.joinable()) return;
    std::promise<void> released;
    auto done = released.get_future();
    struct Job {
        Impl* impl;
        std::promise<void>* released;
    } job{impl_.get(), &released};
    // Closing the connection gives the names up; the service answers
    // nothing more.
    g_main_context_invoke(
        impl_->context.get(),
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            job->impl->drop_connection(true);
            job->released->set_value();
            return G_SOURCE_REMOVE;
        },
        &job);
    done.wait();
}

// Needs no running service and blocks the caller. `timeout` bounds the wait for the reply, not the
// connecting before it.
bool call_running_instance(const BusApplicationName& name, RunningInstanceCall call, const PlatformData& data,
                           std::chrono::milliseconds timeout) {
    auto connection = connect_session_bus();
    if (!connection) return false;
    GVariant* parameters = nullptr;
    const char* interface = nullptr;
    const char* method = nullptr;
    if (call == RunningInstanceCall::activate) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        for (const auto& [key, value] : data) {
            // D-Bus strings must be valid UTF-8. With a length given, an embedded NUL fails the
            // check as well, so c_str() below cuts nothing off. A bad entry is left out and the
            // others are still sent.
            if (!g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr) ||
                !g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
                continue;
            }
            g_variant_builder_add(&builder, "{sv}", key.c_str(), g_variant_new_string(value.c_str()));
        }
        // A floating reference that the call below consumes; for Ping it stays null, which means
        // no arguments.
        parameters = g_variant_new("(a{sv})", &builder);
        interface = application_interface;
        method = "Activate";
    } else {
        interface = "org.freedesktop.DBus.Peer";
        method = "Ping";
    }
    GError* raw = nullptr;
    VariantRef reply(g_dbus_connection_call_sync(connection.value().get(), name.name.c_str(),
                                                 name.object_path.c_str(), interface, method, parameters, nullptr,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                 static_cast<gint>(timeout.count()), nullptr, &raw));
    if (raw != nullptr) g_error_free(raw);
    g_dbus_connection_close_sync(connection.value().get(), nullptr, nullptr);
    return reply != nullptr;
}

}  // namespace nimbel::platform
