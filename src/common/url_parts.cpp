#include "src/common/url_parts.h"

#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <memory>

namespace nimbel {
namespace {

struct GUriUnref {
    void operator()(GUri* uri) const noexcept { g_uri_unref(uri); }
};

std::string ascii_lower(const char* s) {
    std::string out = s != nullptr ? s : "";
    std::transform(out.begin(), out.end(), out.begin(), g_ascii_tolower);
    return out;
}

// The shorthand forms of an IPv4 address (127.1, 0x7f.0.0.1, 2130706433)
// name the same host as its dotted-decimal form.
std::string normal_ipv4(std::string host) {
    if (host.empty() || host.find_first_not_of("0123456789abcdefx.") != std::string::npos) return host;
    if (host.find_first_of("0123456789") != 0) return host;  // a name like "abc"
    in_addr address{};
    if (::inet_aton(host.c_str(), &address) == 0) return host;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return host;
    return text;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view text) {
    const std::string owned(text);
    // The C parser would stop at an embedded NUL and judge only the text before it.
    if (owned.find('\0') != std::string::npos) return std::nullopt;
    std::unique_ptr<GUri, GUriUnref> uri(g_uri_parse(owned.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!uri) return std::nullopt;
    UrlParts parts;
    parts.scheme = ascii_lower(g_uri_get_scheme(uri.get()));
    // Lower-casing comes first because normal_ipv4 knows only lower-case hex: 0X7F.1 becomes
    // 0x7f.1, then 127.0.0.1.
    parts.host = normal_ipv4(ascii_lower(g_uri_get_host(uri.get())));
    const int port = g_uri_get_port(uri.get());
    if (port > 65535) return std::nullopt;
    const bool default_port = (parts.scheme == "http" && port == 80) || (parts.scheme == "https" && port == 443);
    // GLib reports a missing port as -1. https with 443 leaves the port absent, http with 443
    // keeps it.
    if (port >= 0 && !default_port) parts.port = static_cast<std::uint16_t>(port);
    return parts;
}

}  // namespace nimbel
