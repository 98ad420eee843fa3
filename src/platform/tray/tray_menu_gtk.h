#pragma once

// The GTK side of a menu made by create_menu, for the tray icon.

#include <gtk/gtk.h>

#include "src/platform/tray/tray_menu.h"

namespace nimbel::platform {

// The menu's widget, or null for a menu that create_menu did not make.
GtkMenu* gtk_menu_of(const Menu& menu);

}  // namespace nimbel::platform
