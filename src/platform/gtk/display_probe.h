#pragma once

// Whether the toolkit will find a display, asked before it starts: a
// connection to the display server the toolkit would try, opened and closed
// again, in a millisecond or two, where the toolkit's own start takes tens.
// The toolkit's own start stays the judge; this only lets start-up do work
// that is wasted without a display after that answer.

#include <optional>
#include <string>
#include <vector>

namespace nimbel::platform::gtk {

enum class DisplayBackend { wayland, x11 };

// The backends GDK would try, in its order, under GDK_BACKEND (a comma
// list; unset, empty or "*" allows every backend). Backends this probe does
// not know are left out.
std::vector<DisplayBackend> display_backends_to_try(const std::optional<std::string>& gdk_backend);

// True when a display server of one of those backends accepts a connection
// (Wayland: WAYLAND_DISPLAY, else "wayland-0"; X11: DISPLAY), with the
// handshake the client libraries make.
bool display_reachable();

}  // namespace nimbel::platform::gtk
