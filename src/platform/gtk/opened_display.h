#pragma once

#include "src/platform/gtk/sandbox_display_rule.h"

namespace nimbel::platform::gtk {

// What kind of display GDK opened (GTK must have started). Apart from the
// web engine so that the X11 headers, whose macros clash with ordinary
// names, stay out of it.
DisplayKind opened_display_kind();

}  // namespace nimbel::platform::gtk
