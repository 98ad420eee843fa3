#include "desktop/notification_call.h"

#include <algorithm>
#include <filesystem>

#include "desktop/running_executable.h"
#include "src/common/unicode_text.h"

namespace nimbel::desktop {
namespace {

// D-Bus address values: bytes other than [-0-9A-Za-z_/.*] are written as %XX.
std::string escape_address_value(std::string_view value) {
    // The unsigned byte keeps the table index within 0 to 15 even for bytes above 0x7F: 0xC3 gives
    // "%c3", and a space gives "%20".
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= 'A' && byte <= 'Z') || c == '-' || c == '_' || c == '/' ||
                           c == '.' || c == '*';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace

NotifyCall make_notify_call(std::string_view executable_name, std::string_view product_name,
                            std::string_view title, std::string_view body) {
    const bool executable_usable = !executable_name.empty() && is_valid_utf8(executable_name);
    const std::string application = replace_invalid_utf8(executable_usable ? executable_name : product_name);

    NotifyCall call;
    call.app_name = application;
    call.app_icon = application;
    call.summary = replace_invalid_utf8(title.empty() ? product_name : title);
    call.body = replace_invalid_utf8(body);
    return call;
}

std::string body_for_service(std::string_view body, const std::vector<std::string>& capabilities) {
    if (std::ranges::find(capabilities, "body-markup") == capabilities.end()) return std::string(body);
    std::string out;
    out.reserve(body.size());
    for (const char c : body) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string session_bus_address(const char* dbus_session_bus_address, const char* xdg_runtime_dir,
                                unsigned euid) {
    // A given value is already a complete address and is returned unescaped; escaping it would
    // damage separators such as ':' and '='.
    if (dbus_session_bus_address != nullptr) return dbus_session_bus_address;
    const std::string directory =
        xdg_runtime_dir != nullptr ? std::string(xdg_runtime_dir) : "/run/user/" + std::to_string(euid);
    // Only the path part is escaped. With no variables set and euid 1000 the result is
    // "unix:path=/run/user/1000/bus".
    return "unix:path=" + escape_address_value(directory + "/bus");
}

std::string running_executable_name() {
    const auto executable = running_executable_path();
    if (!executable) return {};
    std::string name = std::filesystem::path(executable.value()).filename().native();
    // The empty result makes make_notify_call fall back to the product name.
    return is_valid_utf8(name) ? name : std::string();
}

}  // namespace nimbel::desktop
