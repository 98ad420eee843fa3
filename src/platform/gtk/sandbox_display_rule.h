#pragma once

// Whether a web process inside WebKit's sandbox can reach the display the
// shell shows its window on. The sandbox shares exactly one Wayland socket,
// the one named by WAYLAND_DISPLAY under the runtime directory, or for X11
// the local socket /tmp/.X11-unix/X<n> of a ":<n>" display (a display of
// another host is reached over the network, which the web process then
// keeps). A web process that cannot open the display ends the whole
// program, so where it could not, the sandbox stays off. Plain code: the
// environment and the filesystem probe are handed in.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace nimbel::platform::gtk {

enum class DisplayKind { wayland, x11, other };

struct DisplaySettings {
    DisplayKind kind = DisplayKind::other;  // what the toolkit opened
    std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
    std::optional<std::string> runtime_dir;      // XDG_RUNTIME_DIR
    std::optional<std::string> x11_display;      // DISPLAY
    // True when the path names a socket (links followed).
    std::function<bool(const std::string&)> is_socket;
};

struct SandboxDisplayVerdict {
    // Why a sandboxed web process could not reach the display; none when it
    // can.
    std::optional<std::string> unreachable;
    // When set, WAYLAND_DISPLAY is to be given this name, relative to the
    // runtime directory, before the first web process starts: the form the
    // sandbox shares. Set only for an absolute path inside the runtime
    // directory.
    std::optional<std::string> wayland_display;
};

SandboxDisplayVerdict sandbox_display_verdict(const DisplaySettings& settings);

// WebKit makes the sandbox's D-Bus proxy sockets in "<runtime dir>/webkitgtk/"
// ("a11y-proxy-XXXXXX", "bus-proxy-XXXXXX") and hands bubblewrap the paths of
// the buses it proxies as their addresses spell them. A socket's path holds
// at most 107 bytes, so a longer runtime directory makes WebKit abort the
// program; and a character that a D-Bus address escapes ("my dir" becomes
// "my%20dir") makes bubblewrap look for a path that does not exist. Why the
// sandbox cannot use `runtime_dir` (GLib's user runtime directory), or none.
std::optional<std::string> sandbox_runtime_dir_problem(const std::string& runtime_dir);
inline constexpr std::size_t max_sandbox_runtime_dir_bytes = 107 - sizeof("/webkitgtk/a11y-proxy-XXXXXX") + 1;

// The environment of the running process and the real filesystem, for a
// display of `kind`.
DisplaySettings current_display_settings(DisplayKind kind);

}  // namespace nimbel::platform::gtk
