#include "src/platform/gtk/sandbox_display_rule.h"

#include <sys/stat.h>

#include <filesystem>

#include "src/common/environment.h"

namespace nimbel::platform::gtk {

namespace {

namespace fs = std::filesystem;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `path` relative to `base` when it lies inside it (both lexically normal,
// absolute); none otherwise.
std::optional<std::string> inside(const fs::path& path, const fs::path& base) {
    // The comparison goes by whole path components, not by characters: against /run/user/100, the
    // path /run/user/1000/wayland-0 gives "../1000/wayland-0" and is refused by the ".." test
    // below.
    const fs::path relative = path.lexically_relative(base);
    if (relative.empty() || relative == ".") return std::nullopt;
    if (*relative.begin() == "..") return std::nullopt;
    return relative.string();
}

SandboxDisplayVerdict unreachable(std::string why) { return SandboxDisplayVerdict{std::move(why), std::nullopt}; }

SandboxDisplayVerdict wayland_verdict(const DisplaySettings& settings) {
    if (!settings.runtime_dir || settings.runtime_dir->empty() || settings.runtime_dir->front() != '/') {
        return unreachable("XDG_RUNTIME_DIR is not set to an absolute path, so the Wayland socket cannot be shared");
    }
    const fs::path runtime_dir = fs::path(*settings.runtime_dir).lexically_normal();
    // What the web process would use on its own: the client library's default.
    const std::string name =
        settings.wayland_display && !settings.wayland_display->empty() ? *settings.wayland_display : "wayland-0";

    // An absolute name stands for itself, a relative one lies in the
    // runtime directory.
    const std::optional<std::string> relative = inside((runtime_dir / name).lexically_normal(), runtime_dir);
    if (!relative) return unreachable("the Wayland socket " + name + " lies outside XDG_RUNTIME_DIR");
    SandboxDisplayVerdict verdict;
    // A name like "a/../wayland-0" is shared in its plain form.
    if (name.front() == '/' || *relative != name) verdict.wayland_display = relative;
    const std::string socket = (runtime_dir / *relative).string();
    if (!settings.is_socket || !settings.is_socket(socket)) {
        return unreachable("no Wayland socket at " + socket);
    }
    return verdict;
}

SandboxDisplayVerdict x11_verdict(const DisplaySettings& settings) {
    if (!settings.x11_display || settings.x11_display->empty()) return unreachable("DISPLAY is not set");
    const std::string& display = *settings.x11_display;
    const std::size_t colon = display.rfind(':');
    // Requiring a digit here means the scan below always finds a display number of at least one
    // digit.
    if (colon == std::string::npos || colon + 1 >= display.size() || !is_digit(display[colon + 1])) {
        return unreachable("DISPLAY " + display + " names no display the sandbox can reach");
    }
    if (colon == 0) {
        std::size_t end = 1;
        while (end < display.size() && is_digit(display[end])) ++end;
        // For ":10.2" the scan stops at the dot with `end` at 3, giving "10" and the socket X10;
        // the screen number plays no part.
        const std::string socket = "/tmp/.X11-unix/X" + display.substr(1, end - 1);
        if (!settings.is_socket || !settings.is_socket(socket)) {
            return unreachable("no X11 socket at " + socket);
        }
        return {};
    }
    // "host:<n>" is reached over TCP, and a web process keeps the network
    // then. Other forms (a protocol, a socket path) are not shared.
    const std::string host = display.substr(0, colon);
    // A slash marks a protocol or a socket path, such as "tcp/host:0" or "/tmp/x:0".
    if (host.find('/') != std::string::npos || host == "unix") {
        return unreachable("DISPLAY " + display + " names no display the sandbox can reach");
    }
    // A display on a named host is accepted without a probe, so this says nothing about whether it
    // answers.
    return {};
}

}  // namespace

SandboxDisplayVerdict sandbox_display_verdict(const DisplaySettings& settings) {
    switch (settings.kind) {
        case DisplayKind::wayland: return wayland_verdict(settings);
        case DisplayKind::x11: return x11_verdict(settings);
        case DisplayKind::other: break;
    }
    return unreachable("the display is neither Wayland nor X11");
}

std::optional<std::string> sandbox_runtime_dir_problem(const std::string& runtime_dir) {
    if (runtime_dir.size() > max_sandbox_runtime_dir_bytes) {
        return "the runtime directory " + runtime_dir + " is too long for its sockets (" +
               std::to_string(runtime_dir.size()) + " bytes, at most " +
               std::to_string(max_sandbox_runtime_dir_bytes) + ")";
    }
    // What a D-Bus address holds as it is; every other byte it escapes.
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_' ||
               c == '/' || c == '.' || c == '*';
    };
    for (const char c : runtime_dir) {
        if (!plain(c)) {
            return "the runtime directory " + runtime_dir + " has characters that bus addresses escape";
        }
    }
    return std::nullopt;
}

DisplaySettings current_display_settings(DisplayKind kind) {
    DisplaySettings settings;
    settings.kind = kind;
    settings.wayland_display = environment_value("WAYLAND_DISPLAY");
    settings.runtime_dir = environment_value("XDG_RUNTIME_DIR");
    settings.x11_display = environment_value("DISPLAY");
    settings.is_socket = [](const std::string& path) {
        struct stat info {};
        // stat follows symbolic links, so a link that leads to a socket passes too.
        return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
    };
    return settings;
}

}  // namespace nimbel::platform::gtk
