#include "src/platform/bus/application_bus.h"

#include <gio/gio.h>

#include <thread>

#include "src/platform/gtk/gobject_ptr.h"

namespace nimbel::platform {
namespace {

constexpr const char* application_interface = "org.freedesktop.Application";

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

// Longest platform-data value passed on; activation tokens are far shorter.
constexpr gsize max_value_length = 4096;

using ConnectionRef = gtk::GObjectPtr<GDBusConnection>;
using ErrorRef = gtk::GErrorPtr;

struct VariantUnref {
    void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
using VariantRef = std::unique_ptr<GVariant, VariantUnref>;

struct ContextUnref {
    void operator()(GMainContext* context) const noexcept { g_main_context_unref(context); }
};
struct LoopUnref {
    void operator()(GMainLoop* loop) const noexcept { g_main_loop_unref(loop); }
};

// A private connection: its closing never ends the process, and it shares no
// state with the toolkit's or the indicator library's connection.
Result<ConnectionRef> connect_session_bus() {
    GError* raw = nullptr;
    gtk::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!address) {
        ErrorRef error(raw);
        return Result<ConnectionRef>::fail(error ? error->message : "no session bus");
    }
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, &raw);
    if (connection == nullptr) {
        ErrorRef error(raw);
        return Result<ConnectionRef>::fail(error ? error->message : "cannot connect to the session bus");
    }
    return Result<ConnectionRef>::ok(ConnectionRef(connection));
}

PlatformData read_platform_data(GVariant* dictionary) {
    PlatformData data;
    if (dictionary == nullptr || !g_variant_is_of_type(dictionary, G_VARIANT_TYPE_VARDICT)) return data;
    GVariantIter iter;
    g_variant_iter_init(&iter, dictionary);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        VariantRef owned(value);
        if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) continue;
        gsize length = 0;
        const gchar* text = g_variant_get_string(value, &length);
        if (length > max_value_length) continue;
        data.emplace_back(key, std::string(text, length));
    }
    return data;
}

struct ActivationJob {
    std::shared_ptr<const ActivationHandler> handler;
    PlatformData data;
};

gboolean run_activation(gpointer data) {
    auto* job = static_cast<ActivationJob*>(data);
    try {
        (*job->handler)(job->data);
    } catch (...) {
        // A failed raise is the window's business; the caller got its answer.
    }
    return G_SOURCE_REMOVE;
}

void free_activation(gpointer data) { delete static_cast<ActivationJob*>(data); }

}  // namespace

struct ApplicationBusService::Impl {
    // Shared with activations still queued for the GUI thread.
    std::shared_ptr<const ActivationHandler> on_activate;
    ConnectionRef connection;
    std::unique_ptr<GMainContext, ContextUnref> context{g_main_context_new()};
    std::unique_ptr<GMainLoop, LoopUnref> loop{g_main_loop_new(context.get(), FALSE)};
    std::thread thread;
    guint registration = 0;

    ~Impl() {
        if (registration != 0) g_dbus_connection_unregister_object(connection.get(), registration);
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
        // Closing the connection gives the name up.
        if (connection) g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    }

    static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        GVariant* platform_data = nullptr;
        const std::string called = method;
        if (called == "Activate" || called == "Open") {
            const gsize index = called == "Activate" ? 0 : 1;
            platform_data = g_variant_get_child_value(parameters, index);
        } else {
            // The shell has no application actions.
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED,
                                                  "no such action");
            return;
        }
        VariantRef owned(platform_data);
        auto* job = new ActivationJob{self->on_activate, read_platform_data(platform_data)};
        g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, run_activation, job,
                                   free_activation);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
};

Result<ApplicationBusService::Claimed> ApplicationBusService::claim(const BusApplicationName& name,
                                                                    ActivationHandler on_activate) {
    using R = Result<Claimed>;
    auto connection = connect_session_bus();
    if (!connection) return R::fail(connection.error());

    auto impl = std::make_unique<Impl>();
    impl->on_activate = std::make_shared<const ActivationHandler>(std::move(on_activate));
    impl->connection = std::move(connection).value();

    GError* raw = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml, &raw);
    if (node == nullptr) {
        ErrorRef error(raw);
        return R::fail(error ? error->message : "bad interface description");
    }
    static const GDBusInterfaceVTable vtable{&Impl::on_method_call, nullptr, nullptr, {}};
    // Calls are dispatched in the context that is the thread's default when
    // the object is registered: the service's own, run by its thread.
    g_main_context_push_thread_default(impl->context.get());
    impl->registration = g_dbus_connection_register_object(
        impl->connection.get(), name.object_path.c_str(),
        g_dbus_node_info_lookup_interface(node, application_interface), &vtable, impl.get(), nullptr, &raw);
    g_main_context_pop_thread_default(impl->context.get());
    g_dbus_node_info_unref(node);
    if (impl->registration == 0) {
        ErrorRef error(raw);
        return R::fail(error ? error->message : "cannot export the application interface");
    }
    impl->thread = std::thread([loop = impl->loop.get(), context = impl->context.get()] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });

    // DBUS_NAME_FLAG_DO_NOT_QUEUE: a name that is taken stays the other
    // owner's; this process does not wait in line for it.
    VariantRef reply(g_dbus_connection_call_sync(impl->connection.get(), "org.freedesktop.DBus",
                                                 "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                                                 g_variant_new("(su)", name.name.c_str(), 4u),
                                                 G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                 &raw));
    if (!reply) {
        ErrorRef error(raw);
        return R::fail(error ? error->message : "cannot ask for the bus name");
    }
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);
    // 1: primary owner; 4: already the owner.
    if (answer != 1 && answer != 4) return R::ok(Claimed{Claim::taken, nullptr});
    return R::ok(Claimed{Claim::owned, std::unique_ptr<ApplicationBusService>(new ApplicationBusService(std::move(impl)))});
}

ApplicationBusService::ApplicationBusService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ApplicationBusService::~ApplicationBusService() = default;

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
            if (!g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr) ||
                !g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
                continue;
            }
            g_variant_builder_add(&builder, "{sv}", key.c_str(), g_variant_new_string(value.c_str()));
        }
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
