#pragma once

// The application's place on the session bus, shown on its top-level windows
// the way GTK applications show theirs: on X11 as the window properties
// _GTK_APPLICATION_ID, _GTK_UNIQUE_BUS_NAME and _GTK_APPLICATION_OBJECT_PATH,
// on Wayland through the GTK shell protocol's D-Bus properties. A desktop
// that finds them (GNOME Shell) reaches the application's actions there, its
// "quit" among them, from its own application menu.

#include <string>

typedef struct _GtkWindow GtkWindow;

namespace nimbel::platform::gtk {

struct ApplicationIdentity {
    std::string application_id;
    std::string object_path;      // where org.gtk.Actions is exported
    std::string unique_bus_name;  // the exporting connection's; empty: none
};

// Sets the identity shown from now on, on every tracked window too. GUI
// thread; needs no display before a window is tracked.
void publish_application_identity(ApplicationIdentity identity);

// Shows the identity on `window` whenever it is realized, and each time it
// is published again, for the window's life. GUI thread.
void track_application_identity(GtkWindow* window);

}  // namespace nimbel::platform::gtk
