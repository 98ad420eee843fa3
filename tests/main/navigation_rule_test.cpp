#include "src/main/navigation_rule.h"

#include <gtest/gtest.h>

namespace nimbel::shell {
namespace {

using V = NavigationVerdict;

struct Case {
    const char* url;
    std::uint16_t port;
    V verdict;
};

class NavigationRule : public ::testing::TestWithParam<Case> {};

TEST_P(NavigationRule, Decides) {
    const Case& c = GetParam();
    // A GET the user started: the address alone decides.
    const platform::NavigationRequest request{c.url, true, false};
    EXPECT_EQ(decide_navigation(request, c.port), c.verdict) << c.url << " on port " << c.port;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, NavigationRule,
    ::testing::Values(
        // The server itself, whatever the path, query, fragment or user part.
        Case{"http://127.0.0.1:8123/", 8123, V::allow},
        Case{"http://127.0.0.1:8123/domains/42?sort=asc#top", 8123, V::allow},
        Case{"http://user:secret@127.0.0.1:8123/x", 8123, V::allow},
        // Only http on that host and port is the server: another scheme
        // there is not (a page must not move the window into the shell's
        // own content scheme).
        Case{"https://127.0.0.1:8123/", 8123, V::open_in_browser},
        Case{"ws://127.0.0.1:8123/live", 8123, V::cancel},
        Case{"nimbel://127.0.0.1:8123/", 8123, V::cancel},
        Case{"nimbel://localhost/index.html", 8123, V::cancel},
        // Normalised the way a URL parser does: scheme and host case, IPv4 forms.
        Case{"HTTP://127.0.0.1:8123/", 8123, V::allow},
        Case{"http://127.1:8123/", 8123, V::allow},
        Case{"http://0x7f.0.0.1:8123/", 8123, V::allow},
        Case{"http://127.0.0.1:08123/", 8123, V::allow},
        Case{"http://127.0.0.1:99999/", 8123, V::cancel},
        // Another host name for the same machine is another host.
        Case{"http://localhost:8123/", 8123, V::open_in_browser},
        Case{"http://LOCALHOST:8123/", 8123, V::open_in_browser},
        Case{"http://[::1]:8123/", 8123, V::open_in_browser},
        // Other ports of the loopback host.
        Case{"http://127.0.0.1:8124/", 8123, V::open_in_browser},
        Case{"http://127.0.0.1/", 8123, V::open_in_browser},
        // A server on a default port has no explicit port to match.
        Case{"http://127.0.0.1:80/", 80, V::open_in_browser},
        Case{"http://127.0.0.1/", 80, V::open_in_browser},
        Case{"https://127.0.0.1:443/", 443, V::open_in_browser},
        Case{"https://127.0.0.1:80/", 80, V::open_in_browser},
        // Outside web addresses.
        Case{"https://example.org/certificates", 8123, V::open_in_browser},
        Case{"http://example.org:8123/", 8123, V::open_in_browser},
        Case{"HTTPS://Example.ORG/", 8123, V::open_in_browser},
        // Host characters a WHATWG parser (and so WebKit) passes through.
        Case{"http://a!b.example/", 8123, V::open_in_browser},
        Case{"https://a$b(c);d=e.example/x", 8123, V::open_in_browser},
        Case{"http://a'b*c+d,e&f.example/", 8123, V::open_in_browser},
        // Everything else is cancelled.
        Case{"mailto:admin@example.org", 8123, V::cancel},
        Case{"tel:+7-495-000-00-00", 8123, V::cancel},
        Case{"file:///etc/passwd", 8123, V::cancel},
        Case{"data:text/html,<b>hi</b>", 8123, V::cancel},
        Case{"about:blank", 8123, V::cancel},
        Case{"ftp://example.org/file", 8123, V::cancel},
        Case{"javascript:alert(1)", 8123, V::cancel},
        Case{"http:///no-host", 8123, V::cancel},
        Case{"", 8123, V::cancel},
        Case{"not a url", 8123, V::cancel}));

// One navigation of the window: what would go to the browser goes only when
// the user started it and it carries no body; the server's own pages load
// whoever asked.
TEST(NavigationOfTheWindow, OnlyTheUserOpensTheBrowser) {
    struct Request {
        const char* url;
        bool user_started;
        bool has_body;
        V verdict;
    };
    const Request requests[] = {
        {"https://example.org/", true, false, V::open_in_browser},
        {"https://example.org/", false, false, V::cancel},   // a timer's iframe, a script's location change
        {"https://example.org/form", true, true, V::cancel},  // a form post: never turned into a GET
        {"https://example.org/form", false, true, V::cancel},
        {"http://127.0.0.1:8123/", false, false, V::allow},
        {"http://127.0.0.1:8123/save", false, true, V::allow},
        {"mailto:a@example.org", true, false, V::cancel},
    };
    for (const auto& r : requests) {
        const platform::NavigationRequest request{r.url, r.user_started, r.has_body};
        EXPECT_EQ(decide_navigation(request, 8123), r.verdict) << r.url << " " << r.user_started << r.has_body;
    }
}

}  // namespace
}  // namespace nimbel::shell
