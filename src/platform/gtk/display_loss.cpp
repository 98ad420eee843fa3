#include "src/platform/gtk/display_loss.h"

#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#include <unistd.h>

#include <atomic>

namespace nimbel::platform::gtk {
namespace {

struct Watch {
    std::function<void(DisplayLoss, const std::string&)> lost;
    std::string name;
    std::atomic<bool> seen{false};
};

Watch* watch = nullptr;  // one per process, never freed

void report(DisplayLoss how) {
    if (watch == nullptr || watch->seen.exchange(true)) return;
    try {
        watch->lost(how, watch->name);
    } catch (...) {
    }
}

void on_closed(GdkDisplay*, gboolean, gpointer) { report(DisplayLoss::closed); }

#ifdef GDK_WINDOWING_X11
// Xlib ends the process when this returns; the toolkit's own handler would
// end it at once, before anything of ours could run.
int on_x_io_error(Display*) {
    if (watch != nullptr && !watch->seen.load()) report(DisplayLoss::io_error);
    ::_exit(1);
}
#endif

}  // namespace

void watch_display_loss(std::function<void(DisplayLoss, const std::string&)> lost) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || watch != nullptr) return;
    watch = new Watch;
    watch->lost = std::move(lost);
    if (const char* name = gdk_display_get_name(display)) watch->name = name;
    g_signal_connect(display, "closed", G_CALLBACK(on_closed), nullptr);
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(on_x_io_error);
#endif
}

DisplayKind opened_display_kind() {
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display)) return DisplayKind::wayland;
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) return DisplayKind::x11;
    return DisplayKind::other;
}

}  // namespace nimbel::platform::gtk
