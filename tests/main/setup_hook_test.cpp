// The set-up hook against a stand-in application and a real local server:
// once the server runs, every way start-up can give up leaves its stop among
// the exit clean-ups, which the application runs before it ends the process.

#include "src/main/setup_hook.h"
#include "src/main/instance_claim.h"

#include <gtest/gtest.h>

#include "tests/fake_application.h"

#include <chrono>
#include <thread>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>

#include "src/common/startup_error.h"
#include "src/platform/application.h"
#include "src/platform/services.h"

namespace nimbel::shell {
namespace {

namespace fs = std::filesystem;

// What the stand-in does when the hook asks for the main window.
enum class WindowOutcome { error_result, throws_runtime_error, throws_bad_alloc };

// The application's parts need a platform service of this kind, and this one does nothing: it
// reports autostart as off and accepts a change without storing it.
class NoAutostart final : public platform::Autostart {
public:
    Result<bool> is_enabled() const override { return Result<bool>::ok(false); }
    Status enable() override { return Status::ok(); }
    Status disable() override { return Status::ok(); }
};

class NoNotifier final : public platform::Notifier {
public:
    void show(const std::string&, const std::string&) override {}
};

class NoUrlOpener final : public platform::UrlOpener {
public:
    void open_url(const std::string&) override {}
};

// Gives start-up directories under the test's own root, so the claim, the server and its files
// stay out of the user's real data.
class Paths final : public platform::PathResolver {
public:
    Paths(fs::path data, fs::path resources) : data_(std::move(data)), resources_(std::move(resources)) {}
    Result<fs::path> app_local_data_dir() const override { return Result<fs::path>::ok(data_); }
    Result<fs::path> resource_dir() const override { return Result<fs::path>::ok(resources_); }

private:
    fs::path data_;
    fs::path resources_;
};

class StandInApplication final : public test::FakeApplication {
public:
    StandInApplication(fs::path data, fs::path resources, WindowOutcome outcome)
        : FakeApplication(paths_), paths_(std::move(data), std::move(resources)), outcome_(outcome) {}

    Result<std::shared_ptr<platform::Window>> create_window(platform::WindowSettings) override {
        switch (outcome_) {
            case WindowOutcome::error_result: break;
            case WindowOutcome::throws_runtime_error: throw std::runtime_error("window layer gave up");
            case WindowOutcome::throws_bad_alloc: throw std::bad_alloc();
        }
        return Result<std::shared_ptr<platform::Window>>::fail("no display here");
    }

    const config::BuiltInConfiguration& configuration() const { return configuration_; }
    shell::StartupParts parts(const StartedServer& server) {
        return {configuration_, notifier_, autostart_, opener_, server};
    }

private:
    config::BuiltInConfiguration configuration_ = config::build_configuration();
    Paths paths_;
    WindowOutcome outcome_;
    NoAutostart autostart_;
    NoNotifier notifier_;
    NoUrlOpener opener_;
};

// A server that listens on a free loopback port, reports it in the port file,
// records its pid and waits to be stopped.
constexpr const char* listening_server = R"(#!/usr/bin/python3
import os, socket, sys, time
port_file = sys.argv[sys.argv.index("--port-file") + 1]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
with open(os.path.join(os.environ["NIMBEL_DATA_DIR"], "test-server.pid"), "w") as f:
    f.write(str(os.getpid()))
with open(port_file + ".part", "w") as f:
    f.write(str(listener.getsockname()[1]) + "\n")
os.rename(port_file + ".part", port_file)
while True:
    time.sleep(1)
)";

// One way for the window step to fail, with the exact text that must come out of start-up for it.
struct Case {
    const char* name;
    WindowOutcome outcome;
    const char* line;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SetupHookFailureTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/nimbel-setup-hook-test-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        const fs::path php = root / "resources" / "app" / "php" / "php";
        fs::create_directories(php.parent_path());
        // The temporary stream is closed at the end of this statement, so the whole script is in
        // the file before start-up runs it.
        std::ofstream(php) << listening_server;
        // A newly written file has no execute permission, and without it the script could not be
        // started through its first line.
        fs::permissions(php, fs::perms::owner_all);
    }

    // Also covers a test that stopped early at an assertion, where the server may still be
    // running. After a full pass this is the second run of the clean-ups. The directory goes last,
    // once the server that writes to it has been told to stop.
    void TearDown() override {
        if (app) app->run_at_exit();
        app.reset();
        fs::remove_all(root);
    }

    // The script writes this file in place, so it can be seen while still empty; the read then
    // fails and counts as not recorded yet. Zero and negative numbers are turned away because
    // kill() takes them for process groups.
    std::optional<pid_t> recorded_server_pid() const {
        std::ifstream in(root / "data" / "test-server.pid");
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        return std::nullopt;
    }

    fs::path root;
    std::unique_ptr<StandInApplication> app;
};

TEST_P(SetupHookFailureTest, StopsTheRunningServerBeforeStartUpEnds) {
    app = std::make_unique<StandInApplication>(root / "data", root / "resources", GetParam().outcome);

    // What the application layer makes of a failure: the line it writes.
    std::optional<std::string> failure_line;
    try {
        // As the program's entry runs start-up: the claim and the server
        // first, then the hook.
        const auto claimed = claim_own_data_dir(*app, app->configuration());
        ASSERT_TRUE(claimed.has_value());
        const StartedServer server = start_server(*app, app->configuration(), claimed->path);
        run_setup(*app, app->parts(server));
    } catch (const StartupError& error) {
        failure_line = error.line();
    } catch (const std::exception& error) {
        failure_line = error.what();
    }
    ASSERT_TRUE(failure_line.has_value()) << "start-up went on";
    EXPECT_EQ(*failure_line, GetParam().line);

    // The window is made while the server starts: the server may record
    // itself only after the failure.
    std::optional<pid_t> pid;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !(pid = recorded_server_pid()) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(pid.has_value()) << "the server never ran";
    EXPECT_EQ(::kill(*pid, 0), 0) << "the server stopped before the exit clean-ups";
    app->run_at_exit();
    EXPECT_NE(::kill(*pid, 0), 0) << "the server still runs";
    EXPECT_FALSE(fs::exists(root / "data" / "server.port"));
}

// The last argument turns the case name into the end of the test name, as in ".../ErrorResult".
// GoogleTest wants these unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    WindowFailures, SetupHookFailureTest,
    ::testing::Values(Case{"ErrorResult", WindowOutcome::error_result, "failed to create the main window: no display here"},
                      Case{"ThrowsRuntimeError", WindowOutcome::throws_runtime_error, "window layer gave up"},
                      Case{"ThrowsBadAlloc", WindowOutcome::throws_bad_alloc, "std::bad_alloc"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbel::shell
