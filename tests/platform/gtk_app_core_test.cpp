// The application layer's decisions that need no toolkit: navigation
// verdicts, private-scheme answers and exit clean-ups.

#include <gtest/gtest.h>

#include <stdexcept>

#include "src/main/web_content.h"
#include "src/platform/gtk/content_scheme.h"
#include "src/platform/app/shell_application.h"
#include "src/platform/gtk/navigation_decision.h"

namespace nimbel::platform::gtk {
namespace {

// Allowing gives proceed for a navigation but load_in_place for a new window, while refusing gives
// cancel for both, so the request kind matters once the handler has agreed.
TEST(NavigationDecision, HandlerAnswerAndRequestKindGiveTheVerdict) {
    struct Case {
        NavigationRequestKind kind;
        bool allow;
        ViewAction expected;
    } cases[] = {
        {NavigationRequestKind::navigation, true, ViewAction::proceed},
        {NavigationRequestKind::navigation, false, ViewAction::cancel},
        {NavigationRequestKind::new_window, true, ViewAction::load_in_place},
        {NavigationRequestKind::new_window, false, ViewAction::cancel},
    };
    for (const auto& c : cases) {
        // Starts empty for every case, so a handler that was not called fails the address check
        // below.
        std::string seen;
        NavigationHandler handler = [&](const NavigationRequest& request) {
            seen = request.url;
            return c.allow;
        };
        // The address has a port, a query and a fragment; losing one of them on the way to the
        // handler would show in the comparison that follows.
        EXPECT_EQ(choose_view_action(c.kind, {"http://127.0.0.1:8080/x?y#z"}, handler), c.expected);
        EXPECT_EQ(seen, "http://127.0.0.1:8080/x?y#z");
    }
}

// A missing handler counts as consent and a throwing one as refusal. The exception has to be
// absorbed inside choose_view_action, since one that escaped would fail the test.
TEST(NavigationDecision, NoHandlerAllowsAndAThrowingHandlerRefuses) {
    EXPECT_EQ(choose_view_action(NavigationRequestKind::navigation, {"about:blank"}, {}), ViewAction::proceed);
    EXPECT_EQ(choose_view_action(NavigationRequestKind::new_window, {"about:blank"}, {}),
              ViewAction::load_in_place);
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which cannot serve as a bool answer.
    NavigationHandler throwing = [](const NavigationRequest&) -> bool { throw std::runtime_error("bad"); };
    EXPECT_EQ(choose_view_action(NavigationRequestKind::navigation, {"http://x/"}, throwing), ViewAction::cancel);
    EXPECT_EQ(choose_view_action(NavigationRequestKind::new_window, {"http://x/"}, throwing), ViewAction::cancel);
}

// What the engine reports of a navigation, as seen for each of these on a
// real web view, and whether it is the user's own link.
TEST(NavigationDecision, OnlyTheUsersRealClickOnALinkIsTheUsers) {
    using C = NavigationCause;
    // The expected answer is true where three things meet: the cause is a link, the flag is true
    // and the number is not zero. Changing one is enough to turn it false: {link, true, 0}, {link,
    // false, 1} and {form, true, 1} are all refused.
    struct Case {
        const char* what;
        NavigationOrigin origin;
        bool users;
    } cases[] = {
        {"a link the user clicked, and every redirect of it", {C::link, true, 1}, true},
        {"a link the user clicked with the middle button", {C::link, true, 2}, true},
        {"a focused link the user activated with the Enter key", {C::link, true, 1}, true},
        {"a script's click on a link in the user's click handler or its timer", {C::link, true, 0}, false},
        {"a script's click on a link with no user input", {C::link, false, 0}, false},
        {"a frame the click handler adds, and its redirects", {C::other, true, 0}, false},
        {"a location change on a timer up to a second after a click", {C::other, true, 0}, false},
        {"a frame's redirect that lands while the user clicks", {C::other, false, 0}, false},
        {"a form the user submits", {C::form, true, 1}, false},
        {"a form a script submits", {C::form, false, 0}, false},
        {"back or forward", {C::back_forward, true, 0}, false},
        {"a reload", {C::reload, true, 0}, false},
        {"a form sent again", {C::form_resubmitted, true, 1}, false},
        {"a link click the engine does not count as the user's", {C::link, false, 1}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(started_by_users_link(c.origin), c.users) << c.what;
    }
}

TEST(ContentScheme, ServesThePlaceholderPageAndRefusesUnknownPaths) {
    for (const char* path : {"/index.html", "/"}) {
        SCOPED_TRACE(path);
        const SchemeAnswer page = answer_content_request(path, shell::embedded_content());
        EXPECT_EQ(page.status, 200u);
        EXPECT_EQ(page.mime_type.rfind("text/html", 0), 0u) << page.mime_type;
        EXPECT_NE(page.body.find("<title>ВЕЛН-ТОРИК</title>"), std::string::npos);
    }
    for (const char* path : {"/missing.js", "/index.htm", "/INDEX.HTML", "/index.html/"}) {
        SCOPED_TRACE(path);
        const SchemeAnswer missing = answer_content_request(path, shell::embedded_content());
        EXPECT_EQ(missing.status, 404u);
        EXPECT_EQ(missing.body, std::string("asset not found: ") + path);
    }
}

// The expected order traces the run: "third" goes first and registers "added late", which is now
// the newest and so runs before "second". "second" records itself and then throws, yet "first"
// still runs.
TEST(ExitCleanups, RunNewestFirstOnceEachDespiteFailures) {
    std::vector<std::string> order;
    ExitCleanups cleanups;
    cleanups.add([&] { order.push_back("first"); });
    cleanups.add([&] {
        order.push_back("second");
        throw std::runtime_error("fails");
    });
    cleanups.add([&] {
        order.push_back("third");
        cleanups.add([&] { order.push_back("added late"); });
    });
    cleanups.add({});  // an empty one is dropped
    cleanups.run_all();
    EXPECT_EQ(order, (std::vector<std::string>{"third", "added late", "second", "first"}));
    // A second run finds nothing left, so the list keeps its four entries.
    cleanups.run_all();
    EXPECT_EQ(order.size(), 4u);
}

TEST(ExitCleanups, FirstOnesRunBeforeAllOthersWheneverAdded) {
    std::vector<std::string> order;
    ExitCleanups cleanups;
    cleanups.add([&] { order.push_back("lock"); });
    cleanups.add_first([&] { order.push_back("names"); });
    cleanups.add([&] {
        order.push_back("server");
        cleanups.add_first([&] { order.push_back("first, added late"); });
    });
    cleanups.add([&] { order.push_back("tray"); });
    cleanups.run_all();
    EXPECT_EQ(order, (std::vector<std::string>{"names", "tray", "server", "first, added late", "lock"}));
}

}  // namespace
}  // namespace nimbel::platform::gtk
