/*
 * Asks GDK's default display for its runtime type, so the answer follows the backend really
 * opened; having no display gives `other`.
 */
#include "src/platform/gtk/opened_display.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

namespace nimbel::platform::gtk {

DisplayKind opened_display_kind() {
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display)) return DisplayKind::wayland;
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) return DisplayKind::x11;
    return DisplayKind::other;
}

}  // namespace nimbel::platform::gtk
