#include "src/platform/gtk/display_probe.h"

#include <X11/Xlib.h>
#include <wayland-client.h>

#include <sstream>

#include "src/common/environment.h"

namespace nimbel::platform::gtk {

std::vector<DisplayBackend> display_backends_to_try(const std::optional<std::string>& gdk_backend) {
    std::vector<DisplayBackend> backends;
    const auto add = [&backends](DisplayBackend backend) {
        for (const DisplayBackend known : backends) {
            if (known == backend) return;
        }
        backends.push_back(backend);
    };
    std::istringstream list(gdk_backend && !gdk_backend->empty() ? *gdk_backend : std::string("*"));
    for (std::string name; std::getline(list, name, ',');) {
        if (name == "*") {
            // GDK's own order: Wayland before X11.
            add(DisplayBackend::wayland);
            add(DisplayBackend::x11);
        } else if (name == "wayland") {
            add(DisplayBackend::wayland);
        } else if (name == "x11") {
            add(DisplayBackend::x11);
        }
    }
    return backends;
}

namespace {

bool wayland_reachable() {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) return false;
    wl_display_disconnect(display);
    return true;
}

bool x11_reachable() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    XCloseDisplay(display);
    return true;
}

}  // namespace

bool display_reachable() {
    for (const DisplayBackend backend : display_backends_to_try(environment_value("GDK_BACKEND"))) {
        if (backend == DisplayBackend::wayland ? wayland_reachable() : x11_reachable()) return true;
    }
    return false;
}

}  // namespace nimbel::platform::gtk
