/*
 * Answers whether a tray is there by probing the session bus first and the X server only if that
 * finds nothing. Neither result is cached, and the calling thread blocks during the probes.
 */
#include "src/platform/tray/tray_host.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <string>

namespace nimbel::platform {
namespace {

// Bounds the wait for the NameHasOwner reply, not the opening of the connection.
constexpr gint bus_timeout_ms = 2000;

bool watcher_on_session_bus() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    // The shared connection: losing the bus must not end the shell.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // The question goes to the bus daemon, not to the watcher, so asking does not start a watcher
    // service.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        bus_timeout_ms, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

bool xembed_tray_manager() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    // A build with X11 support can still run on another backend such as Wayland, where the X11
    // macros below must not be used.
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    // Screen 0 gives "_NET_SYSTEM_TRAY_S0".
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
    const Atom atom = XInternAtom(xdisplay, selection.c_str(), False);
    return XGetSelectionOwner(xdisplay, atom) != None;
#else
    return false;
#endif
}

}  // namespace

bool tray_host_present() { return watcher_on_session_bus() || xembed_tray_manager(); }

}  // namespace nimbel::platform
