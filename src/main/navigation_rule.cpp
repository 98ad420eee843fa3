#include "src/main/navigation_rule.h"

#include "src/common/url_parts.h"

#include <string_view>

namespace nimbel::shell {
namespace {

// What the address alone decides.
NavigationVerdict address_verdict(std::string_view url, std::uint16_t server_port) {
    const auto parsed = parse_url(url);
    if (!parsed) {
        // Not a URL GLib can read: garbage, or a web address the browser
        // should not be handed either.
        return NavigationVerdict::cancel;
    }
    if (parsed->scheme == "http" && parsed->host == "127.0.0.1" && parsed->port == server_port) {
        return NavigationVerdict::allow;
    }
    if ((parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty()) {
        return NavigationVerdict::open_in_browser;
    }
    return NavigationVerdict::cancel;
}

}  // namespace

NavigationVerdict decide_navigation(const platform::NavigationRequest& request, std::uint16_t server_port) {
    const NavigationVerdict verdict = address_verdict(request.url, server_port);
    if (verdict != NavigationVerdict::open_in_browser) return verdict;
    // Only the user opens the browser, and only for what it can repeat: a
    // form's body would be lost on the way.
    if (!request.user_started || request.has_body) return NavigationVerdict::cancel;
    return verdict;
}

}  // namespace nimbel::shell
