// The main window's close and focus handling against a recording window.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/main/main_window.h"

namespace nimbel::shell {
namespace {

class RecordingWindow final : public platform::Window {
public:
    const std::string& label() const override { return label_; }
    Status show() override { return note("show"); }
    Status hide() override { return note("hide"); }
    Status set_focus() override { return note("set_focus"); }
    Status set_resizable(bool resizable) override { return note(resizable ? "resizable" : "fixed"); }
    Status minimize() override { return note("minimize"); }
    Status load_url(const std::string& url) override { return note("load " + url); }
    bool is_visible() const override { return true; }
    void on_window_event(platform::WindowEventHandler) override {}

    std::vector<std::string> calls;

private:
    Status note(std::string call) {
        calls.push_back(std::move(call));
        return Status::ok();
    }
    std::string label_ = "main";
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
