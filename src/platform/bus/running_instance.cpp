#include "src/platform/bus/running_instance.h"

#include <gio/gio.h>
#include <unistd.h>

#include "src/common/result.h"
#include "src/platform/gtk/gobject_ptr.h"

namespace nimbel::platform {
namespace {

constexpr const char* application_interface = "org.freedesktop.Application";
using ConnectionRef = gtk::GObjectPtr<GDBusConnection>;
using ErrorRef = gtk::GErrorPtr;

using VariantRef = gtk::GVariantPtr;

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the socket "bus"
// in the user's runtime directory. Never X11 autolaunch, which would start
// a bus of its own that nobody else uses, and again at every attempt.
std::string session_bus_address() {
    if (const gchar* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && address[0] != '\0') {
        return address;
    }
    const gchar* runtime = g_getenv("XDG_RUNTIME_DIR");
    const std::string dir =
        runtime != nullptr && runtime[0] == '/' ? std::string(runtime) : "/run/user/" + std::to_string(::geteuid());
    gtk::GCharPtr escaped(g_dbus_address_escape_value((dir + "/bus").c_str()));
    return std::string("unix:path=") + escaped.get();
}

// A private connection: its closing never ends the process, and it shares no
// state with the toolkit's or the indicator library's connection. Its
// signals ("closed") come in the context that is the calling thread's
// default.
Result<ConnectionRef> connect_session_bus() {
    GError* raw = nullptr;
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

}  // namespace

std::string activation_token_of(const PlatformData& data) {
    for (const char* key : {"activation-token", "desktop-startup-id"}) {
        for (const auto& [name, value] : data) {
            if (name == key && !value.empty()) return value;
        }
    }
    return {};
}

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
