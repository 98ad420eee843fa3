#pragma once

// Noticing that the display went away (logout, the X server or the
// compositor ending) before the toolkit ends the process on its own, so that
// the shell can stop its server first. Apart from the web engine, as what
// kind of display GDK opened, so that the X11 headers, whose macros clash
// with ordinary names, stay out of it.

#include <functional>
#include <string>

#include "src/platform/gtk/sandbox_display_rule.h"

namespace nimbel::platform::gtk {

// How the loss was seen.
enum class DisplayLoss {
    closed,    // the display's "closed" signal: the loop can still run
    io_error,  // Xlib's fatal I/O error: whatever is done must be done now;
               // returning ends the process
};

// Watches the default display (GTK initialised): `lost` is called once, on
// the GUI thread, with how it was seen and the display's name.
void watch_display_loss(std::function<void(DisplayLoss, const std::string& display_name)> lost);

// What kind of display GDK opened (GTK must have started).
DisplayKind opened_display_kind();

}  // namespace nimbel::platform::gtk
