// The tray set-up against a stand-in application: the icon and menu it builds
// on a private desktop, what its menu does, what it hands to the status
// poller, and how each failure ends start-up.

#include "src/tray/tray_setup.h"

#include <gtest/gtest.h>

#include "tests/fake_application.h"
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "resources/embedded.h"
#include "src/common/startup_error.h"
#include "src/platform/media/png_decoder.h"
#include "src/platform/services.h"
#include "src/sidecar/sidecar_controller.h"
#include "tests/tray/tray_indicator_desktop.h"
#include "tests/tray/png_file.h"

namespace nimbel::tray {
namespace {

namespace fs = std::filesystem;
using nimbel::testing::iterate_until;
using nimbel::testing::TrayDesktop;

using CallLog = std::vector<std::string>;

class FakeWindow final : public platform::Window {
public:
    FakeWindow(std::string label, CallLog& log) : label_(std::move(label)), log_(log) {}
    Status show() override { return note("show"); }
    Status hide() override { return note("hide"); }
    Status set_focus() override { return note("set_focus"); }
    Status present(const std::string&) override { return note("present"); }
    Status set_resizable(bool) override { return note("set_resizable"); }
    Status minimize() override { return note("minimize"); }
    void on_window_event(platform::WindowEventHandler) override {}
    Status load_url(const std::string&) override { return Status::ok(); }

private:
    Status note(const std::string& what) {
        log_.push_back(label_ + "." + what);
        return Status::ok();
    }
    std::string label_;
    CallLog& log_;
};

class FakeAutostart final : public platform::Autostart {
public:
    Result<bool> is_enabled() const override {
        // The failure hides the flag, so a test can set enabled to true and still have the query
        // fail, which tells "unchecked because of the error" from "unchecked because disabled".
        if (query_error) return Result<bool>::fail("cannot read the entry");
        return Result<bool>::ok(enabled);
    }
    Status enable() override {
        enabled = true;
        return Status::ok();
    }
    Status disable() override {
        enabled = false;
        return Status::ok();
    }
    bool enabled = false;
    bool query_error = false;
};

class FakeNotifier final : public platform::Notifier {
public:
    void show(const std::string& title, const std::string& body) override { shown.emplace_back(title, body); }
    std::vector<std::pair<std::string, std::string>> shown;
};

class FakePaths final : public platform::PathResolver {
public:
    // Both lookups fail, since the tests pass the data directory to the set-up directly in its
    // parts.
    Result<fs::path> app_local_data_dir() const override { return Result<fs::path>::fail("not here"); }
    Result<fs::path> resource_dir() const override { return Result<fs::path>::fail("not here"); }
};

// Just enough of the application for the tray; its exits are logged.
class FakeApplication final : public test::FakeApplication {
public:
    explicit FakeApplication(CallLog& log) : test::FakeApplication(paths_), log_(log) {}
    ~FakeApplication() override { run_at_exit(); }

    void exit(int code) override {
        log_.push_back("exit(" + std::to_string(code) + ")");
        exit_code = code;
    }

    FakeAutostart autostart_;
    FakeNotifier notifier_;

private:
    FakePaths paths_;
    CallLog& log_;
};

// A decoding failure is reported as a test failure and gives an empty image, so the caller can
// carry on to its own comparison.
RgbaImage decoded(std::span<const std::uint8_t> png) {
    auto image = platform::decode_png(png);
    EXPECT_TRUE(image) << image.error();
    return image ? std::move(image).value() : RgbaImage{};
}

using nimbel::testing::read_png;

// Gives each test its own temporary directory, a fake application and, when asked for, a running
// server process. The tray desktop is shared by the tests, so a test reads the registration of the
// icon it has just built before looking at any property.
class TraySetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        desktop = &TrayDesktop::get();
        // A writable array and not a string literal, because mkdtemp replaces the X characters in
        // place with the name it chose.
        char pattern[] = "/tmp/nimbel-tray-setup-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directories(root / "data");
        fs::create_directories(root / "server");
    }

    void TearDown() override {
        // The application goes first, because its destructor runs the clean-ups the set-up
        // registered. Then the server is stopped, and the directory holding its script and data is
        // removed last. A test without a server has a null controller, hence the check.
        app.reset();
        if (controller) controller->shutdown();
        fs::remove_all(root);
    }

    // A local server that does nothing until it is told to stop.
    void register_server() {
        const fs::path php = root / "php";
        // With exec the shell is replaced by sleep, so the spawned process is the sleeping one
        // itself and no child is left over when it is stopped.
        std::ofstream(php) << "#!/bin/sh\nexec sleep 600\n";
        fs::permissions(php, fs::perms::owner_all);
        controller = sidecar::SidecarController::spawn(php, root / "server", root / "data",
                                                       root / "data" / "server.port", "0.2.1", std::nullopt);
    }

    // The parts refer to objects inside the fake application, so it has to outlive what the set-up
    // builds from them. The controller is null unless register_server ran before, which is how the
    // missing-controller test gets its case.
    TrayParts parts(std::uint16_t port = 8123) {
        return TrayParts{port, root / "data", app->autostart_, app->notifier_, controller, false, "ru.nimbel.desktop"};
    }

    // Runs the set-up with the poller replaced by a recorder.
    void setup_recording_poller(std::uint16_t port = 8123) {
        TraySetupOptions options;
        // The recorder keeps the state and hooks without starting a thread, so a test calls the
        // hooks itself and decides when. It captures the fixture, whose members hold what was
        // recorded.
        options.start_poller = [this](PollerState state, PollerHooks hooks) {
            poller_state = std::move(state);
            poller_hooks = std::move(hooks);
        };
        tray::setup(*app, parts(port), std::move(options));
    }

    TrayDesktop::Registration registered() {
        auto item = desktop->next_registration();
        EXPECT_TRUE(item) << "the tray icon never registered";
        // On a timeout the failure is recorded and an empty registration returned, so the checks
        // after it fail instead of reading an empty optional.
        return item.value_or(TrayDesktop::Registration{});
    }

    TrayDesktop* desktop = nullptr;
    fs::path root;
    CallLog log;
    // Declared after the log it refers to. It is a pointer so that TearDown can destroy it at a
    // chosen moment, ahead of the server and the directory.
    std::unique_ptr<FakeApplication> app = std::make_unique<FakeApplication>(log);
    std::shared_ptr<sidecar::SidecarController> controller;
    // Stays empty until the poller is started, so an empty value proves that start-up stopped
    // before that step.
    std::optional<PollerState> poller_state;
    PollerHooks poller_hooks;
};

TEST_F(TraySetupTest, BuildsTheIconAndMenuAndHandsThePollerItsState) {
    // Set before the set-up runs, because the menu's initial check mark is read from it; the
    // toggle state of 1 below depends on this.
    app->autostart_.enabled = true;
    register_server();
    setup_recording_poller(8123);
    const auto item = registered();

    auto layout = desktop->menu_layout_of_size(item, 3);
    ASSERT_EQ(layout.size(), 3u);
    EXPECT_EQ(layout[0].label, "Открыть окно");
    EXPECT_EQ(layout[1].label, "Запускать при входе в систему");
    EXPECT_EQ(layout[1].toggle_type, "checkmark");
    EXPECT_EQ(layout[1].toggle_state, 1);
    EXPECT_EQ(layout[2].label, "Выход");

    const RgbaImage normal = decoded(resources::tray_icon_png());
    const RgbaImage error = decoded(resources::tray_icon_error_png());
    const fs::path icon_dir = desktop->string_property(item, "IconThemePath");
    // The host is given a directory and a name without extension, so the file is found by joining
    // the two and adding ".png". Comparing decoded pixels keeps the check independent of how the
    // PNG was encoded.
    EXPECT_EQ(read_png(icon_dir / (desktop->string_property(item, "IconName") + ".png")), normal);
    EXPECT_EQ(desktop->string_property(item, "Status"), "Active");
    // The id comes from the application identifier, not from this process
    // (a later icon of the same process gets a count).
    EXPECT_TRUE(std::regex_match(desktop->string_property(item, "Id"), std::regex(R"(ru\.nimbel\.desktop(-[0-9]+)?)")))
        << desktop->string_property(item, "Id");

    ASSERT_TRUE(poller_state);
    EXPECT_EQ(poller_state->port, 8123);
    EXPECT_EQ(poller_state->marker_dir, root / "data" / "release-notified");
    // The poller's stop object is the server controller itself, which is why shutting the server
    // down also ends the polling.
    EXPECT_EQ(poller_state->stop.get(), controller.get());
    EXPECT_EQ(poller_state->interval, std::chrono::seconds(20));
    EXPECT_TRUE(poller_hooks.fetch && poller_hooks.open_sound && poller_hooks.notify && poller_hooks.set_icon);

    poller_hooks.notify("ВЕЛН-ТОРИК", "body");
    ASSERT_EQ(app->notifier_.shown.size(), 1u);
    EXPECT_EQ(app->notifier_.shown[0].second, "body");

    // The poller's pictures, from its own thread: a change shows the other
    // picture, the same answer again changes nothing, and the picture shown
    // before comes back from its file.
    const std::string first = desktop->string_property(item, "IconName");
    // Calls the hook from a second thread while this one keeps the main loop turning; joining
    // straight away would stall the loop that may have to carry out the change. The flag is atomic
    // because both threads use it.
    const auto from_poller = [&](TrayPicture picture) {
        std::atomic<bool> done{false};
        std::thread poller([&] {
            poller_hooks.set_icon(picture);
            done = true;
        });
        EXPECT_TRUE(iterate_until([&] { return done.load(); }));
        poller.join();
    };
    from_poller(TrayPicture::normal);
    // The icon starts with the normal picture, so asking for it again must leave the name
    // unchanged.
    EXPECT_EQ(desktop->string_property(item, "IconName"), first);
    from_poller(TrayPicture::problem);
    std::string now;
    // The name read last is kept in a variable by the predicate, so the checks below use the very
    // value that ended the wait.
    ASSERT_TRUE(iterate_until([&] { return (now = desktop->string_property(item, "IconName")) != first; },
                              std::chrono::seconds(10)));
    EXPECT_EQ(read_png(icon_dir / (now + ".png")), error);
    // Counted once both pictures have been shown. Going back to the first one must leave the count
    // equal, which proves that its file is reused and no new one is written.
    const auto written = std::distance(fs::directory_iterator(icon_dir), fs::directory_iterator());
    from_poller(TrayPicture::problem);
    EXPECT_EQ(desktop->string_property(item, "IconName"), now);
    from_poller(TrayPicture::normal);
    ASSERT_TRUE(iterate_until([&] { return desktop->string_property(item, "IconName") == first; },
                              std::chrono::seconds(10)));
    EXPECT_EQ(std::distance(fs::directory_iterator(icon_dir), fs::directory_iterator()), written);

    // At exit the picture files go.
    ASSERT_TRUE(fs::exists(icon_dir));
    app->run_at_exit();
    EXPECT_FALSE(fs::exists(icon_dir));
}

TEST_F(TraySetupTest, MenuItemsActOnTheApplication) {
    // The application's own quit, as the set-up hook adds it.
    app->add_action("quit", [this] { app->exit(0); });
    register_server();
    app->windows["main"] = std::make_shared<FakeWindow>("main", log);
    setup_recording_poller();
    const auto item = registered();
    auto layout = desktop->menu_layout_of_size(item, 3);
    ASSERT_EQ(layout.size(), 3u);
    EXPECT_EQ(layout[1].toggle_state, 0);

    ASSERT_TRUE(desktop->click(item, layout[0].id));
    ASSERT_TRUE(iterate_until([&] { return log.size() == 2; }));
    EXPECT_EQ(log, (CallLog{"main.show", "main.set_focus"}));

    ASSERT_TRUE(desktop->click(item, layout[1].id));
    ASSERT_TRUE(iterate_until([&] { return app->autostart_.enabled; }));
    ASSERT_TRUE(iterate_until([&] { return desktop->menu_layout(item).at(1).toggle_state == 1; },
                              std::chrono::seconds(10)));

    ASSERT_FALSE(controller->is_shutting_down());
    ASSERT_TRUE(desktop->click(item, layout[2].id));
    ASSERT_TRUE(iterate_until([&] { return app->exit_code.has_value(); }));
    EXPECT_EQ(*app->exit_code, 0);
    // Each item through the application's action of its verb; the
    // start-at-login action's state follows the entry.
    EXPECT_EQ(app->activated, (std::vector<std::string>{"open", "autostart", "quit"}));
    EXPECT_EQ(app->action_states, (std::map<std::string, bool>{{"autostart", true}}));
}

// The entry is enabled, yet the query fails, so a toggle state of 0 shows that the failure counts
// as disabled and does not stop start-up.
TEST_F(TraySetupTest, FailedAutostartQueryStartsUnchecked) {
    app->autostart_.enabled = true;
    app->autostart_.query_error = true;
    register_server();
    setup_recording_poller();
    const auto item = registered();
    auto layout = desktop->menu_layout_of_size(item, 3);
    ASSERT_EQ(layout.size(), 3u);
    EXPECT_EQ(layout[1].toggle_state, 0);
}

// Runs the real poller against a small HTTP server whose "/api/tray-status" is a plain file
// reporting a problem. The answer has to pass through the poller and its set_icon hook until the
// host lists a name whose file holds the error picture.
TEST_F(TraySetupTest, RealPollerShowsTheErrorPictureTheServerAsksFor) {
    register_server();
    fs::create_directories(root / "www" / "api");
    std::ofstream(root / "www" / "api" / "tray-status") << R"({"has_problems": true, "problem_domains": ["a.example"]})";
    auto server = desktop->start({"/usr/bin/python3", "-u", "-c",
                                  "import http.server, os, sys\n"
                                  "os.chdir(sys.argv[1])\n"
                                  "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), "
                                  "http.server.SimpleHTTPRequestHandler)\n"
                                  "print(s.server_address[1], flush=True)\n"
                                  "s.serve_forever()\n",
                                  (root / "www").string()});
    // The server binds port 0, so the system picks a free port, and prints it as its first line.
    // Text that is not a number turns into 0 here, which the next check rejects.
    const int port = std::atoi(desktop->read_line(server).c_str());
    ASSERT_GT(port, 0);

    TraySetupOptions options;
    options.start_poller = [](PollerState state, PollerHooks hooks) {
        hooks.open_sound = nullptr;  // no audio device involved
        start_status_poller(std::move(state), std::move(hooks));
    };
    tray::setup(*app, parts(static_cast<std::uint16_t>(port)), std::move(options));
    const auto item = registered();
    const fs::path icon_dir = desktop->string_property(item, "IconThemePath");
    const RgbaImage error = decoded(resources::tray_icon_error_png());

    std::string name;
    ASSERT_TRUE(iterate_until(
        [&] {
            name = desktop->string_property(item, "IconName");
            // Compares the picture and not the name, since names are chosen by the icon. The
            // normal picture shown at first does not match, so the wait goes on until the poller
            // has reacted.
            return read_png(icon_dir / (name + ".png")) == error;
        },
        std::chrono::seconds(30)));

    // Stopping the server ends the poller; at exit nothing is left behind.
    controller->shutdown();
    app->run_at_exit();
    EXPECT_FALSE(fs::exists(icon_dir));
}

// The icon is built before the controller is checked, so it has already registered when the error
// is thrown. Its picture directory exists at that point and is removed by the one clean-up
// registered so far, which therefore has to run after a failed start-up too.
TEST_F(TraySetupTest, WithoutAServerControllerStartUpFailsAndCleansUp) {
    try {
        setup_recording_poller();
        // Reached only when nothing was thrown; without it a set-up that wrongly succeeds would
        // skip the catch block and its checks.
        FAIL() << "set-up went on without a controller";
    } catch (const StartupError& e) {
        EXPECT_EQ(e.line(), "failed to start the tray status poller: no local server controller is registered");
    }
    EXPECT_FALSE(poller_state);
    const auto item = registered();
    const fs::path icon_dir = desktop->string_property(item, "IconThemePath");
    ASSERT_TRUE(fs::exists(icon_dir));
    ASSERT_EQ(app->cleanup_count(), 1u);
    app->run_at_exit();
    EXPECT_FALSE(fs::exists(icon_dir));
}

}  // namespace
}  // namespace nimbel::tray
