#include "src/platform/gtk/window_identity.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <vector>

#include "src/platform/bus/application_identity.h"

namespace nimbel::platform::gtk {
namespace {

std::vector<GtkWindow*>& tracked() {
    static std::vector<GtkWindow*> windows;
    return windows;
}

const char* or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

void apply(GtkWindow* window) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (native == nullptr) return;
    const ApplicationIdentity& identity = current_application_identity();
    // Without a connection there is nothing to reach: no properties at all.
    const bool reachable = !identity.unique_bus_name.empty() && !identity.object_path.empty();
    GdkDisplay* display = gdk_window_get_display(native);
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) {
        gdk_x11_window_set_utf8_property(native, "_GTK_APPLICATION_ID",
                                         reachable ? or_null(identity.application_id) : nullptr);
        gdk_x11_window_set_utf8_property(native, "_GTK_UNIQUE_BUS_NAME",
                                         reachable ? identity.unique_bus_name.c_str() : nullptr);
        gdk_x11_window_set_utf8_property(native, "_GTK_APPLICATION_OBJECT_PATH",
                                         reachable ? identity.object_path.c_str() : nullptr);
        return;
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display) && reachable) {
        gdk_wayland_window_set_dbus_properties_libgtk_only(native, or_null(identity.application_id), nullptr,
                                                           nullptr, nullptr, identity.object_path.c_str(),
                                                           identity.unique_bus_name.c_str());
    }
#endif
    (void)display;
}

void on_realize(GtkWidget* widget, gpointer) { apply(GTK_WINDOW(widget)); }

void on_destroy(GtkWidget* widget, gpointer) {
    auto& windows = tracked();
    windows.erase(std::remove(windows.begin(), windows.end(), GTK_WINDOW(widget)), windows.end());
}

}  // namespace

void track_application_identity(GtkWindow* window) {
    if (window == nullptr) return;
    auto& windows = tracked();
    if (windows.empty()) {
        follow_application_identity([] {
            for (GtkWindow* tracked_window : tracked()) apply(tracked_window);
        });
    }
    if (std::find(windows.begin(), windows.end(), window) != windows.end()) return;
    windows.push_back(window);
    g_signal_connect(window, "realize", G_CALLBACK(on_realize), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
    apply(window);
}

}  // namespace nimbel::platform::gtk
