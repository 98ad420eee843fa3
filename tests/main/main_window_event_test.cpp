// The main window's close and focus handling against a recording window.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/main/main_window.h"
#include "src/main/own_pages.h"
#include "src/platform/services.h"

namespace nimbel::shell {
namespace {

class RecordingWindow final : public platform::Window {
public:
    Status show() override { return note("show"); }
    Status hide() override { return note("hide"); }
    Status set_focus() override { return note("set_focus"); }
    Status present(const std::string&) override { return note("present"); }
    Status set_resizable(bool resizable) override { return note(resizable ? "resizable" : "fixed"); }
    Status minimize() override { return note("minimize"); }
    Status load_url(const std::string& url) override { return note("load " + url); }
    void on_window_event(platform::WindowEventHandler) override {}

    std::vector<std::string> calls;

private:
    Status note(std::string call) {
        calls.push_back(std::move(call));
        return Status::ok();
    }
};

TEST(MainWindowEvents, CloseHidesWithATrayHostAndMinimisesWithout) {
    struct Case {
        bool tray_host;
        std::vector<std::string> calls;
    };
    for (const Case& c : {Case{true, {"hide"}}, Case{false, {"minimize"}}}) {
        auto window = std::make_shared<RecordingWindow>();
        int asked = 0;
        auto handler = main_window_event_handler(
            window,
            [&] {
                ++asked;
                return c.tray_host;
            },
            [] { ADD_FAILURE() << "a close is no quit"; });
        platform::WindowEventResponse response;
        handler(platform::WindowEvent{platform::WindowEvent::Kind::close_requested, false}, response);
        EXPECT_TRUE(response.prevent_close);
        EXPECT_EQ(window->calls, c.calls);
        EXPECT_EQ(asked, 1) << "the host is looked for at each close, not once";
    }
}

TEST(MainWindowEvents, FocusGainedTogglesResizabilityAndNothingElseActs) {
    auto window = std::make_shared<RecordingWindow>();
    auto handler = main_window_event_handler(window, [] { return true; }, [] { ADD_FAILURE() << "no quit"; });
    platform::WindowEventResponse response;
    handler(platform::WindowEvent{platform::WindowEvent::Kind::focus_changed, true}, response);
    handler(platform::WindowEvent{platform::WindowEvent::Kind::focus_changed, false}, response);
    handler(platform::WindowEvent{platform::WindowEvent::Kind::other, false}, response);
    EXPECT_EQ(window->calls, (std::vector<std::string>{"fixed", "resizable"}));
    EXPECT_FALSE(response.prevent_close);
}

class RecordingOpener final : public platform::UrlOpener {
public:
    void open_url(const std::string& url) override { opened.push_back(url); }
    std::vector<std::string> opened;
};

// The given-up page's button is the user's way to a new start; a page
// cannot press it for the user, and it does nothing while no new start is
// offered (a server page shown, or the shell still trying).
TEST(MainWindowNavigation, TheRetryButtonStartsAgainOnlyWhenOfferedAndPressedByTheUser) {
    struct Case {
        const char* name;
        bool offered;
        bool own_page;
        bool user_started;
        int retries;
    };
    const Case cases[] = {
        {"pressed on the given-up page", true, true, true, 1},
        {"a script's navigation", true, true, false, 0},
        {"nothing offered (the shell is still trying)", false, true, true, 0},
        {"a server page shown", true, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOpener opener;
        auto shown = std::make_shared<ShownServer>();
        int retries = 0;
        if (c.offered) shown->retry = [&] { ++retries; };
        if (c.own_page) {
            shown->own_page = own_page_address(gave_up_page, "Сервер завершил работу с кодом 1.");
        } else {
            shown->port = 4000;
        }
        const auto navigation = main_window_navigation(opener, shown);
        platform::NavigationRequest request;
        request.url = retry_address;
        request.user_started = c.user_started;
        EXPECT_FALSE(navigation(request)) << "the button's address is never loaded";
        EXPECT_EQ(retries, c.retries);
        EXPECT_TRUE(opener.opened.empty());
        // The own page with another text is not the own page shown.
        request.url = own_page_address(gave_up_page, "Всё хорошо.");
        EXPECT_FALSE(navigation(request));
        if (c.own_page) {
            request.url = shown->own_page;
            EXPECT_TRUE(navigation(request));
        }
    }
}

// A page of the server's loads only while its port is still the server's;
// otherwise the load is cancelled and the loss told, and links elsewhere are
// not held up by the check.
TEST(MainWindowNavigation, TheServersPagesLoadOnlyWhileItsPortIsItsOwn) {
    struct Case {
        const char* name;
        bool holds;
        bool loads;
        std::vector<std::uint16_t> lost;
    };
    const Case cases[] = {
        {"still the server's", true, true, {}},
        {"no longer the server's", false, false, {4000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOpener opener;
        auto shown = std::make_shared<ShownServer>();
        shown->port = 4000;
        std::vector<std::uint16_t> asked;
        std::vector<std::uint16_t> lost;
        shown->holds_port = [&](std::uint16_t port) {
            asked.push_back(port);
            return c.holds;
        };
        shown->port_lost = [&](std::uint16_t port) { lost.push_back(port); };
        const auto navigation = main_window_navigation(opener, shown);
        platform::NavigationRequest request;
        request.url = "http://127.0.0.1:4000/settings";
        EXPECT_EQ(navigation(request), c.loads);
        EXPECT_EQ(asked, std::vector<std::uint16_t>{4000});
        EXPECT_EQ(lost, c.lost);
        // A link to elsewhere goes to the browser, checked or not.
        request.url = "https://example.org/";
        request.user_started = true;
        EXPECT_FALSE(navigation(request));
        EXPECT_EQ(opener.opened, std::vector<std::string>{"https://example.org/"});
        EXPECT_EQ(asked.size(), 1u);
    }
}

TEST(OwnPages, SayInRussianWhatHappened) {
    struct Case {
        std::optional<int> wait_status;
        const char* text;
    };
    const Case cases[] = {
        {1 << 8, "Сервер завершил работу с кодом 1."},
        {0, "Сервер завершил работу с кодом 0."},
        {9, "Сервер был остановлен сигналом 9 (SIGKILL)."},
        {15, "Сервер был остановлен сигналом 15 (SIGTERM)."},
        {std::nullopt, "Сервер остановился."},
    };
    for (const Case& c : cases) EXPECT_EQ(describe_exit_in_russian(c.wait_status), c.text);
    EXPECT_EQ(own_page_address(restarting_page, "Код 1 & <b>?"),
              std::string(restarting_page) + "?what=%D0%9A%D0%BE%D0%B4%201%20%26%20%3Cb%3E%3F");
}

TEST(MainWindowEvents, TheQuitKeyQuitsAndTouchesNoWindow) {
    for (const bool tray_host : {true, false}) {
        auto window = std::make_shared<RecordingWindow>();
        int quits = 0;
        auto handler = main_window_event_handler(window, [tray_host] { return tray_host; }, [&] { ++quits; });
        platform::WindowEventResponse response;
        handler(platform::WindowEvent{platform::WindowEvent::Kind::quit_requested, false}, response);
        EXPECT_EQ(quits, 1);
        EXPECT_TRUE(window->calls.empty());
        EXPECT_FALSE(response.prevent_close);
    }
}

}  // namespace
}  // namespace nimbel::shell
