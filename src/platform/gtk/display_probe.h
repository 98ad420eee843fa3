#pragma once

// Whether the toolkit will find a display, asked before it starts: a
// connection to the display server's socket, closed again before a word of
// its protocol, so that the server neither counts it as a client nor resets
// when it goes (an X server left with no client otherwise resets, and makes
// the toolkit's own connection wait for that). The toolkit's own start stays
// the judge; this only lets start-up do work that is wasted without a
// display after that answer.

#include <optional>
#include <string>
#include <vector>

namespace nimbel::platform::gtk {

enum class DisplayBackend { wayland, x11 };

// The backends GDK would try, in its order, under GDK_BACKEND (a comma
// list; unset, empty or "*" allows every backend). Backends this probe does
// not know are left out.
std::vector<DisplayBackend> display_backends_to_try(const std::optional<std::string>& gdk_backend);

// The socket a client of `backend` connects to, from the environment:
// Wayland: WAYLAND_DISPLAY (else "wayland-0") under XDG_RUNTIME_DIR, or the
// absolute path it names; X11: "/tmp/.X11-unix/X<n>" for a DISPLAY of
// ":<n>[.<screen>]". Empty when the client would connect elsewhere (an X
// display on another host, over TCP); none when it would find nothing.
struct DisplayEnvironment {
    std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
    std::optional<std::string> runtime_dir;      // XDG_RUNTIME_DIR
    std::optional<std::string> x11_display;      // DISPLAY
};
std::optional<std::string> display_socket(DisplayBackend backend, const DisplayEnvironment& environment);

// True when one of those backends' display servers accepts a connection on
// its socket (an X display over TCP counts as reachable unasked).
bool display_reachable();

}  // namespace nimbel::platform::gtk
