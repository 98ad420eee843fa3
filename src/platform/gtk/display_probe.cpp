/*
 * Predicts from environment variables alone which display sockets the toolkit would use, then
 * tests them with a bare connect. The backend list gives the order, each backend is mapped to a
 * socket path, and the first one that answers ends the search. The two mapping functions touch
 * neither the environment nor the filesystem; only the final probe does.
 */
#include "src/platform/gtk/display_probe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "src/common/environment.h"
#include "src/common/unique_fd.h"

namespace nimbel::platform::gtk {

std::vector<DisplayBackend> display_backends_to_try(const std::optional<std::string>& gdk_backend) {
    std::vector<DisplayBackend> backends;
    // A repeated backend keeps its first place, so "x11,*" gives X11 and then Wayland.
    const auto add = [&backends](DisplayBackend backend) {
        for (const DisplayBackend known : backends) {
            if (known == backend) return;
        }
        backends.push_back(backend);
    };
    std::istringstream list(gdk_backend && !gdk_backend->empty() ? *gdk_backend : std::string("*"));
    for (std::string name; std::getline(list, name, ',');) {
        if (name == "*") {
            // GDK's own order: Wayland before X11.
            add(DisplayBackend::wayland);
            add(DisplayBackend::x11);
        } else if (name == "wayland") {
            add(DisplayBackend::wayland);
        } else if (name == "x11") {
            add(DisplayBackend::x11);
        }
    }
    return backends;
}

std::optional<std::string> display_socket(DisplayBackend backend, const DisplayEnvironment& environment) {
    if (backend == DisplayBackend::wayland) {
        const std::string name = environment.wayland_display && !environment.wayland_display->empty()
                                     ? *environment.wayland_display
                                     : "wayland-0";
        // An absolute name is used as it stands and needs no runtime directory.
        if (name.front() == '/') return name;
        // The client library finds nothing without a runtime directory.
        if (!environment.runtime_dir || environment.runtime_dir->empty()) return std::nullopt;
        return *environment.runtime_dir + "/" + name;
    }
    if (!environment.x11_display || environment.x11_display->empty()) return std::nullopt;
    const std::string& display = *environment.x11_display;
    // The last colon is the one before the display number, as the host part may contain colons
    // itself.
    const std::size_t colon = display.rfind(':');
    if (colon == std::string::npos || colon + 1 >= display.size()) return std::nullopt;
    // For ":1.0" the scan stops at the dot, so the number is "1", the screen is dropped and the
    // path ends in "X1".
    std::size_t end = colon + 1;
    while (end < display.size() && display[end] >= '0' && display[end] <= '9') ++end;
    if (end == colon + 1) return std::nullopt;
    const std::string host = display.substr(0, colon);
    if (host.empty() || host == "unix") return "/tmp/.X11-unix/X" + display.substr(colon + 1, end - colon - 1);
    // An empty string, unlike no value, means that a display is named but has no local socket to
    // test.
    return std::string();
}

namespace {

// Connects to the stream socket at `path`, or when `abstract`, at the name
// in the abstract namespace; closes it at once.
bool accepts_connection(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    // One byte beyond the name must fit: the terminator of a path, or the leading zero byte of an
    // abstract name.
    if (path.size() + offset >= sizeof address.sun_path) return false;
    // The address was zeroed above, which supplies that extra byte in both cases.
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    // In an abstract name every byte up to the length counts, so a terminator must not be included
    // there; a path includes its own.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

}  // namespace

bool display_reachable() {
    const DisplayEnvironment environment{environment_value("WAYLAND_DISPLAY"), environment_value("XDG_RUNTIME_DIR"),
                                         environment_value("DISPLAY")};
    for (const DisplayBackend backend : display_backends_to_try(environment_value("GDK_BACKEND"))) {
        const auto socket = display_socket(backend, environment);
        if (!socket) continue;
        if (socket->empty()) return true;
        if (accepts_connection(*socket, false)) return true;
        // X servers on Linux listen in the abstract namespace as well.
        if (backend == DisplayBackend::x11 && accepts_connection(*socket, true)) return true;
    }
    return false;
}

}  // namespace nimbel::platform::gtk
