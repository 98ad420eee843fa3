#include "src/platform/gtk/page_origin_rules.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace nimbel::platform::gtk {

namespace {

constexpr std::string_view server_prefix = "http://127.0.0.1:";

nlohmann::json allow(const std::string& url_filter) {
    return {{"trigger", {{"url-filter", url_filter}}}, {"action", {{"type", "ignore-previous-rules"}}}};
}

// A scheme as a literal at the start of a regular expression: only letters,
// digits, '+', '-' and '.' make a scheme, and '+' and '.' are escaped.
std::string scheme_pattern(const std::string& scheme) {
    std::string out = "^";
    for (const char c : scheme) {
        if (c == '+' || c == '.') out += '\\';
        out += c;
    }
    return out + ":";
}

bool valid_scheme(const std::string& scheme) {
    if (scheme.empty()) return false;
    for (const char c : scheme) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<std::uint16_t> server_port_of(std::string_view url) {
    if (!url.starts_with(server_prefix)) return std::nullopt;
    url.remove_prefix(server_prefix.size());
    const std::size_t end = url.find('/');
    if (end == std::string_view::npos || end == 0 || end > 5) return std::nullopt;
    unsigned value = 0;
    const auto [rest, error] = std::from_chars(url.data(), url.data() + end, value);
    if (error != std::errc() || rest != url.data() + end || value == 0 || value > 65535 || url[0] == '0')
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string page_origin_rules(std::optional<std::uint16_t> port, const std::vector<std::string>& own_schemes) {
    nlohmann::json rules = nlohmann::json::array();
    rules.push_back({{"trigger", {{"url-filter", ".*"}}}, {"action", {{"type", "block"}}}});
    if (port) {
        // The port is followed by the path's slash: no user information,
        // no longer port, no other host.
        const std::string origin = "://127\\.0\\.0\\.1:" + std::to_string(*port) + "/";
        rules.push_back(allow("^http" + origin));
        rules.push_back(allow("^ws" + origin));
    }
    for (const std::string& scheme : own_schemes)
        if (valid_scheme(scheme)) rules.push_back(allow(scheme_pattern(scheme)));
    for (const char* local : {"about", "data", "blob"}) rules.push_back(allow(scheme_pattern(local)));
    return rules.dump();
}

std::string page_origin_filter_id(std::optional<std::uint16_t> port) {
    return port ? "server-origin" : "own-pages";
}

}  // namespace nimbel::platform::gtk
