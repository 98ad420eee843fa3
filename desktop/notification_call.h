#pragma once

// What one desktop notification puts on the session bus, and where the bus is.
// Plain C++; the D-Bus exchange is in session_bus_notifier.h.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbel::desktop {

// Arguments of org.freedesktop.Notifications.Notify, signature
// (susssasa{sv}i). The hints dictionary is always empty.
struct NotifyCall {
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::int32_t expire_timeout = -1;
};

// app_name and app_icon are `executable_name`, or `product_name` when it is
// empty or not UTF-8; the summary is `title`, or `product_name` when the title
// is empty; the body is `body`. Ill-formed UTF-8 in title and body is replaced
// by U+FFFD, since D-Bus strings must be UTF-8.
NotifyCall make_notify_call(std::string_view executable_name, std::string_view product_name,
                            std::string_view title, std::string_view body);

// A service that lists "body-markup" among its capabilities renders markup in
// the body; there the body is sent with "&", "<" and ">" escaped, so that text
// from the server shows as text. Elsewhere it is sent as it is.
std::string body_for_service(std::string_view body, const std::vector<std::string>& capabilities);

// The session bus address: the DBUS_SESSION_BUS_ADDRESS value when set, else
// the socket "bus" in XDG_RUNTIME_DIR, else in "/run/user/<euid>".
// Pass the raw getenv() results (nullptr = unset).
std::string session_bus_address(const char* dbus_session_bus_address, const char* xdg_runtime_dir,
                                unsigned euid);

// The file name of the running executable (last component of /proc/self/exe);
// empty when it cannot be read or is not valid UTF-8.
std::string running_executable_name();

}  // namespace nimbel::desktop
