#pragma once

// The application's place on the session bus (bus/application_identity.h),
// shown on its top-level windows the way GTK applications show theirs: on
// X11 as the window properties _GTK_APPLICATION_ID, _GTK_UNIQUE_BUS_NAME and
// _GTK_APPLICATION_OBJECT_PATH, on Wayland through the GTK shell protocol's
// D-Bus properties. A desktop that finds them (GNOME Shell) reaches the
// application's actions there, its "quit" among them, from its own
// application menu.

typedef struct _GtkWindow GtkWindow;

namespace nimbel::platform::gtk {

// Shows the published identity on `window` whenever it is realized, and each
// time it is published again, for the window's life. GUI thread.
void track_application_identity(GtkWindow* window);

}  // namespace nimbel::platform::gtk
