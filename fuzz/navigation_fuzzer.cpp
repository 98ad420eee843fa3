// Addresses a page may ask the main window to go to.

#include <arpa/inet.h>
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/main/navigation_rule.h"
#include "src/platform/gtk/navigation_decision.h"

namespace {

// The window keeps an address only when it is http, its host is the IPv4
// loopback address 127.0.0.1 (in whatever form GLib reads, checked here with
// the C library's own reading of the host) and it names the server's port.
bool is_the_local_server(const std::string& url, std::uint16_t port) {
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) return false;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    in_addr address{};
    const bool local = scheme != nullptr && g_ascii_strcasecmp(scheme, "http") == 0 && host != nullptr &&
                       inet_aton(host, &address) != 0 && address.s_addr == htonl(INADDR_LOOPBACK) &&
                       g_uri_get_port(uri) == static_cast<int>(port);
    g_uri_unref(uri);
    return local;
}

// A plain navigation the user started: the address alone decides.
nimbel::shell::NavigationVerdict verdict_for(const std::string& url, std::uint16_t port) {
    return nimbel::shell::decide_navigation(nimbel::platform::NavigationRequest{url, true, false}, port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint16_t port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::string url(reinterpret_cast<const char*>(data) + 2, size - 2);
    const auto verdict = verdict_for(url, port);
    if (verdict == nimbel::shell::NavigationVerdict::allow) {
        if (!is_the_local_server(url, port)) std::abort();
        // One address names one port: no other server port keeps it.
        if (verdict_for(url, static_cast<std::uint16_t>(port ^ 1)) == nimbel::shell::NavigationVerdict::allow) {
            std::abort();
        }
    }
    if (verdict_for(url, port) != verdict) std::abort();
    // As one navigation of the window: the browser opens only for the user
    // and never for a request with a body; what the window allows is the same.
    using nimbel::shell::NavigationVerdict;
    for (const bool user : {false, true}) {
        for (const bool body : {false, true}) {
            const auto v = nimbel::shell::decide_navigation(nimbel::platform::NavigationRequest{url, user, body}, port);
            if (v == NavigationVerdict::open_in_browser && (!user || body)) std::abort();
            if ((v == NavigationVerdict::allow) != (verdict == NavigationVerdict::allow)) std::abort();
        }
    }
    // As the web view reports the navigation: whatever its cause, gesture and
    // button, the browser opens only for the user's real click on a link.
    using nimbel::platform::gtk::NavigationCause;
    using nimbel::platform::gtk::NavigationOrigin;
    for (const auto cause : {NavigationCause::link, NavigationCause::form, NavigationCause::back_forward,
                             NavigationCause::reload, NavigationCause::form_resubmitted, NavigationCause::other}) {
        for (const bool gesture : {false, true}) {
            for (const unsigned button : {0u, 1u, 2u, 3u}) {
                const NavigationOrigin origin{cause, gesture, button};
                const bool user = nimbel::platform::gtk::started_by_users_link(origin);
                const auto v = nimbel::shell::decide_navigation(nimbel::platform::NavigationRequest{url, user, false},
                                                                port);
                if (v == NavigationVerdict::open_in_browser &&
                    (cause != NavigationCause::link || !gesture || button == 0)) {
                    std::abort();
                }
                if ((v == NavigationVerdict::allow) != (verdict == NavigationVerdict::allow)) std::abort();
            }
        }
    }
    return 0;
}
