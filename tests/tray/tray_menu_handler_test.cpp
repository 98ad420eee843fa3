#include "src/tray/tray_menu_handler.h"

#include <gtest/gtest.h>

#include "src/common/fd_io.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nimbel::tray {
namespace {

// Every call the handler makes, in order, as one line each.
using CallLog = std::vector<std::string>;

class FakeWindow final : public platform::Window {
public:
    FakeWindow(std::string label, CallLog& log) : label_(std::move(label)), log_(log) {}
    Status show() override {
        log_.push_back(label_ + ".show");
        return Status::fail("no window system");  // failures are to be ignored
    }
    Status hide() override {
        log_.push_back(label_ + ".hide");
        return Status::ok();
    }
    Status set_focus() override {
        log_.push_back(label_ + ".set_focus");
        return Status::ok();
    }
    Status present(const std::string&) override {
        log_.push_back(label_ + ".present");
        return Status::ok();
    }
    Status set_resizable(bool) override {
        log_.push_back(label_ + ".set_resizable");
        return Status::ok();
    }
    Status minimize() override {
        log_.push_back(label_ + ".minimize");
        return Status::ok();
    }
    void on_window_event(platform::WindowEventHandler) override {}
    Status load_url(const std::string&) override { return Status::ok(); }

private:
    std::string label_;
    CallLog& log_;
};

// Start-at-login as a flag, with switchable failures.
class FakeAutostart final : public platform::Autostart {
public:
    explicit FakeAutostart(CallLog& log) : log_(log) {}
    Result<bool> is_enabled() const override {
        log_.push_back("autostart.is_enabled");
        // The call is logged before the failure is returned, so a failed query still shows up in
        // the expected sequence. The error wins over the flag: with both set, the caller gets the
        // failure and not true.
        if (query_error) return Result<bool>::fail(*query_error);
        return Result<bool>::ok(enabled);
    }
    Status enable() override {
        log_.push_back("autostart.enable");
        // Returning before the assignment keeps the flag as it was, the way a failed change leaves
        // the real state untouched.
        if (enable_error) return Status::fail(*enable_error);
        enabled = true;
        return Status::ok();
    }
    Status disable() override {
        log_.push_back("autostart.disable");
        if (disable_error) return Status::fail(*disable_error);
        enabled = false;
        return Status::ok();
    }

    bool enabled = false;
    std::optional<std::string> query_error, enable_error, disable_error;

private:
    CallLog& log_;
};

class FakeCheckItem final : public platform::CheckMenuItem {
public:
    explicit FakeCheckItem(CallLog& log) : log_(log) {}
    Status set_checked(bool value) override {
        log_.push_back(std::string("check.set_checked(") + (value ? "true" : "false") + ")");
        checked = value;
        return Status::ok();
    }
    bool checked = false;

private:
    CallLog& log_;
};

class FakeHost final : public TrayMenuHost {
public:
    explicit FakeHost(CallLog& log) : autostart_(log), log_(log) {}
    std::shared_ptr<platform::Window> find_window(const std::string& label) override {
        log_.push_back("find_window(" + label + ")");
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second;
    }
    platform::Autostart& autostart() override { return autostart_; }
    void activate_action(const std::string& name) override { log_.push_back("activate(" + name + ")"); }

    std::map<std::string, std::shared_ptr<platform::Window>> windows;
    FakeAutostart autostart_;

private:
    CallLog& log_;
};

class TrayMenuHandlerTest : public ::testing::Test {
protected:
    // Declaration order matters here: the log comes first because the host and the check item keep
    // references to it, and the handler comes last because it is built from both. Members are
    // destroyed in reverse, so the log outlives its users.
    CallLog log;
    FakeHost host{log};
    std::shared_ptr<FakeCheckItem> check = std::make_shared<FakeCheckItem>(log);
    TrayMenuHandler handler{host, check};

    void add_window(const std::string& label) { host.windows[label] = std::make_shared<FakeWindow>(label, log); }
};

TEST_F(TrayMenuHandlerTest, ToggleEnablesThenDisablesAndTheMarkFollows) {
    EXPECT_TRUE(handler.toggle_autostart());
    EXPECT_TRUE(host.autostart_.enabled);
    EXPECT_TRUE(check->checked);
    EXPECT_EQ(log, (CallLog{"autostart.is_enabled", "autostart.enable", "autostart.is_enabled",
                            "check.set_checked(true)"}));

    log.clear();
    EXPECT_FALSE(handler.toggle_autostart());
    EXPECT_FALSE(host.autostart_.enabled);
    EXPECT_FALSE(check->checked);
    EXPECT_EQ(log, (CallLog{"autostart.is_enabled", "autostart.disable", "autostart.is_enabled",
                            "check.set_checked(false)"}));
}

TEST_F(TrayMenuHandlerTest, FailedQueryCountsAsDisabled) {
    // Before the change: the entry exists but cannot be read, so enable is
    // chosen; after it the query still fails, so the mark shows "disabled".
    host.autostart_.enabled = true;
    host.autostart_.query_error = "permission denied";
    check->checked = true;
    EXPECT_FALSE(handler.toggle_autostart());
    EXPECT_EQ(log, (CallLog{"autostart.is_enabled", "autostart.enable", "autostart.is_enabled",
                            "check.set_checked(false)"}));
    EXPECT_FALSE(check->checked);
}

// One failing change: the starting state picks the direction, so false leads to enable and true to
// disable, and the error is planted in that same direction.
struct ToggleFailure {
    const char* name;
    bool enabled_before;
    const char* error;
    const char* expected_call;
};

class TrayMenuToggleFailureTest : public TrayMenuHandlerTest,
                                  public ::testing::WithParamInterface<ToggleFailure> {};

TEST_P(TrayMenuToggleFailureTest, ReportsOnceAndLeavesTheMark) {
    const ToggleFailure& c = GetParam();
    host.autostart_.enabled = c.enabled_before;
    if (c.enabled_before)
        host.autostart_.disable_error = c.error;
    else
        host.autostart_.enable_error = c.error;
    check->checked = c.enabled_before;

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(handler.toggle_autostart(), c.enabled_before);
    nimbel::flush_stderr_lines(std::chrono::seconds(30));
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(err, std::string("[tray] failed to toggle autostart: ") + c.error + "\n");
    EXPECT_EQ(log, (CallLog{"autostart.is_enabled", c.expected_call}));
    EXPECT_EQ(check->checked, c.enabled_before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrayMenuToggleFailureTest,
    ::testing::Values(ToggleFailure{"EnableFails", false, "No such file or directory", "autostart.enable"},
                      ToggleFailure{"DisableFails", true, "Permission denied", "autostart.disable"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each item activates its action of the application, and only that: the
// server is stopped by the application's exit clean-up, which every way out
// runs; the quit action itself only ends the loop.
TEST_F(TrayMenuHandlerTest, EachItemActivatesItsActionAndNothingElse) {
    add_window("main");
    const std::pair<const char*, const char*> cases[] = {
        {"open", "activate(open)"}, {"toggle_autostart", "activate(autostart)"}, {"quit", "activate(quit)"}};
    for (const auto& [id, call] : cases) {
        log.clear();
        handler.handle(id);
        EXPECT_EQ(log, CallLog{call}) << id;
    }
}

// The open action: the windows there are, and every call it makes.
struct OpenCase {
    const char* name;
    std::vector<std::string> windows;
    CallLog calls;
};

class TrayOpenActionTest : public TrayMenuHandlerTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(TrayOpenActionTest, MakesExactlyTheseCalls) {
    const auto& c = GetParam();
    for (const auto& label : c.windows) add_window(label);
    handler.open_main_window();
    EXPECT_EQ(log, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrayOpenActionTest,
    ::testing::Values(OpenCase{"ShowsThenFocusesTheMainWindow", {"main", "other"},
                               {"find_window(main)", "main.show", "main.set_focus"}},
                      OpenCase{"WithoutAMainWindowDoesNothing", {"other"}, {"find_window(main)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Ids match exactly: a different case, a trailing space or newline, a prefix such as "toggle" or a
// longer id does nothing. The main window is present so that a wrongly accepted "Open" would show
// up in the log.
TEST_F(TrayMenuHandlerTest, OtherIdsAreIgnored) {
    add_window("main");
    for (const char* id : {"", "Open", "open ", "toggle", "toggle_autostart2", "QUIT", "quit\n", "exit"})
        handler.handle(id);
    EXPECT_TRUE(log.empty()) << log.front();
}

}  // namespace
}  // namespace nimbel::tray
