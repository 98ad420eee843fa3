// The restart supervision with a stand-in application, whose loop is run
// here over the descriptors the supervisor watches, and a real local server
// that is killed and started again.

#include "src/main/server_supervisor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/common/unique_fd.h"
#include "tests/fake_application.h"
#include "tests/sidecar/server_fixture.h"

namespace nimbel::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nimbel::UniqueFd;

// Records every address the window is asked to load.
class LoadingWindow final : public platform::Window {
public:
    Status show() override { return Status::ok(); }
    Status hide() override { return Status::ok(); }
    Status set_focus() override { return Status::ok(); }
    Status present(const std::string&) override { return Status::ok(); }
    Status set_resizable(bool) override { return Status::ok(); }
    Status minimize() override { return Status::ok(); }
    void on_window_event(platform::WindowEventHandler) override {}
    Status load_url(const std::string& url) override {
        loaded.push_back(url);
        return Status::ok();
    }

    std::vector<std::string> loaded;
};

class NoPaths final : public platform::PathResolver {
public:
    Result<fs::path> app_local_data_dir() const override { return Result<fs::path>::fail("none"); }
    Result<fs::path> resource_dir() const override { return Result<fs::path>::fail("none"); }
};

// The loop is `run_until`, as the application's event loop would run.
class LoopApplication final : public test::FakeApplication {
public:
    LoopApplication() : FakeApplication(paths_) { windows["main"] = window; }

    std::shared_ptr<LoadingWindow> window = std::make_shared<LoadingWindow>();

private:
    NoPaths paths_;
};

// The first start waits to be killed; a later one writes its port file a
// moment after it started, listening by then, and waits to be stopped.
constexpr const char* restarted_server = R"(#!/usr/bin/python3
import os, socket, sys, time
data = os.environ["NIMBEL_DATA_DIR"]
port_file = os.path.join(data, "server.port")
count_file = os.path.join(data, "starts")
starts = int(open(count_file).read()) + 1 if os.path.exists(count_file) else 1
open(count_file, "w").write(str(starts))
open(os.path.join(data, "server-%d.pid" % starts), "w").write("%d\n" % os.getpid())
if starts > 1:
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    time.sleep(0.5)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
while True:
    time.sleep(1)
)";

class ServerSupervisorTest : public sidecar::testing::ServerFixture {};

// How a restarted server is found: with the port file's directory watched
// and the periodic attempt long after the test's limit, only the file's
// write can find it; without the watch, only the periodic attempts can.
struct FindingCase {
    const char* name;
    bool watch_directory;
    std::chrono::milliseconds interval;
};

class RestartFindingTest : public ServerSupervisorTest, public ::testing::WithParamInterface<FindingCase> {};

TEST_P(RestartFindingTest, ARestartedServerIsFound) {
    sidecar::testing::write_file(php, restarted_server);
    ASSERT_EQ(::chmod(php.c_str(), 0755), 0);
    auto controller = spawn();
    ASSERT_TRUE(controller);
    const pid_t first = noted_pid("server-1.pid");
    ASSERT_GT(first, 1);

    LoopApplication app;
    SupervisorParts parts;
    parts.controller = controller;
    parts.shown = std::make_shared<ShownServer>();
    parts.port_file = port_file;
    parts.readiness.watch_directory = GetParam().watch_directory;
    parts.readiness.interval = GetParam().interval;
    supervise_server(app, std::move(parts));

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const auto loaded_server = [&] {
        for (const auto& url : app.window->loaded)
            if (url.rfind("http://127.0.0.1:", 0) == 0) return true;
        return false;
    };
    EXPECT_TRUE(app.run_until(loaded_server, 60s)) << "the restarted server was never shown";
    ASSERT_FALSE(app.window->loaded.empty());
    EXPECT_EQ(app.window->loaded.front(), own_page_address(restarting_page, "Сервер был остановлен сигналом 9 (SIGKILL)."));
    const std::string port = sidecar::testing::read_file(port_file);
    EXPECT_EQ(app.window->loaded.back(), "http://127.0.0.1:" + port + "/");
    controller->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Ways, RestartFindingTest,
                         ::testing::Values(FindingCase{"WhenItWritesItsPortFile", true, std::chrono::minutes(10)},
                                           FindingCase{"ByThePeriodicAttempts", false, std::chrono::milliseconds(100)}),
                         [](const ::testing::TestParamInfo<FindingCase>& info) { return std::string(info.param.name); });

// The first start waits to be killed; a later one does what the file "mode"
// says: "backlog" listens with a backlog of one, fills it and never accepts;
// "port N" names port N, where someone else listens. Either way it writes
// its port file and waits to be stopped.
constexpr const char* unready_server = R"(#!/usr/bin/python3
import os, socket, time
data = os.environ["NIMBEL_DATA_DIR"]
port_file = os.path.join(data, "server.port")
count_file = os.path.join(data, "starts")
starts = int(open(count_file).read()) + 1 if os.path.exists(count_file) else 1
open(count_file, "w").write(str(starts))
if starts > 1:
    mode = open(os.path.join(data, "mode")).read().split()
    if mode[0] == "backlog":
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        fillers = []
        for _ in range(8):
            client = socket.socket()
            client.setblocking(False)
            try:
                client.connect(listener.getsockname())
            except BlockingIOError:
                pass
            fillers.append(client)
        port = listener.getsockname()[1]
    else:
        port = int(mode[1])
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".tmp", port_file)
open(os.path.join(data, "server-%d.pid" % starts), "w").write("%d\n" % os.getpid())
while True:
    time.sleep(1)
)";

// A socket of this process listening on 127.0.0.1: not the server's.
struct OutsideListener {
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;
    OutsideListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 8) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "no listener";
        }
        port = ntohs(a.sin_port);
    }
};

// A restart whose port never becomes the server's is given up at its
// deadline, without the loop waiting on the connection meanwhile, and no
// address of it is ever shown.
TEST_F(ServerSupervisorTest, ARestartWhosePortIsNotTheServersIsGivenUpAtItsDeadline) {
    OutsideListener outside;
    struct Case {
        const char* name;
        std::string mode;
    };
    const Case cases[] = {
        {"a listener that never accepts", "backlog"},
        {"a port someone else listens on", "port " + std::to_string(outside.port)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir);
        fs::create_directories(data_dir);
        sidecar::testing::write_file(php, unready_server);
        ASSERT_EQ(::chmod(php.c_str(), 0755), 0);
        sidecar::testing::write_file(data_dir / "mode", c.mode);
        auto controller = spawn();
        ASSERT_TRUE(controller);
        const pid_t first = noted_pid("server-1.pid");
        ASSERT_GT(first, 1);

        LoopApplication app;
        SupervisorParts parts;
        parts.controller = controller;
        parts.shown = std::make_shared<ShownServer>();
        parts.port_file = port_file;
        parts.readiness.deadline = 2s;
        supervise_server(app, std::move(parts));

        ASSERT_EQ(::kill(first, SIGKILL), 0);
        const fs::path second_pid = data_dir / "server-2.pid";
        ASSERT_TRUE(app.run_until([&] { return sidecar::testing::read_file(second_pid).ends_with("\n"); }, 60s))
            << "no second start";
        const pid_t second = static_cast<pid_t>(std::stol(sidecar::testing::read_file(second_pid)));
        // A connection the loop waited for would hold it for the kernel's
        // two minutes before the deadline could be noticed.
        EXPECT_TRUE(app.run_until([&] { return sidecar::testing::process_gone(second); }, 60s))
            << "the start was not given up";
        for (const auto& url : app.window->loaded) {
            EXPECT_NE(url.rfind("http://", 0), 0u) << "shown: " << url;
        }
        controller->shutdown();
    }
}

// Later starts exit with status 3 at once while the data directory holds
// "fail", after seven lines on standard error (with markup and a terminal
// escape) and a blank one; otherwise they listen and write their port file.
constexpr const char* failing_server = R"(#!/usr/bin/python3
import os, socket, sys, time
data = os.environ["NIMBEL_DATA_DIR"]
port_file = os.path.join(data, "server.port")
count_file = os.path.join(data, "starts")
starts = int(open(count_file).read()) + 1 if os.path.exists(count_file) else 1
open(count_file, "w").write(str(starts))
open(os.path.join(data, "server-%d.pid" % starts), "w").write("%d\n" % os.getpid())
if starts > 1:
    if os.path.exists(os.path.join(data, "fail")):
        for line in range(1, 8):
            sys.stderr.write("line %d of start %d: <b>bold</b> \x1b[31mred\n" % (line, starts))
        sys.stderr.write("   \n")
        sys.exit(3)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
while True:
    time.sleep(1)
)";

bool loaded_one_starting_with(const std::vector<std::string>& loaded, const std::string& prefix) {
    for (const auto& url : loaded)
        if (url.rfind(prefix, 0) == 0) return true;
    return false;
}

// The given-up page's address after start `start` failed: what happened, and
// the last five lines that start wrote to its standard error, as relayed.
std::string gave_up_address(int start) {
    std::vector<std::string> lines;
    for (int line = 3; line <= 7; ++line) {
        lines.push_back("line " + std::to_string(line) + " of start " + std::to_string(start) +
                        ": <b>bold</b> \\x1b[31mred");
    }
    return own_page_address(gave_up_page, "Сервер завершил работу с кодом 3.", lines);
}

// After giving up: the given-up page says what happened last and what the
// last server wrote to its standard error, one notification goes out, and the page's button starts the server at once
// with the failed starts counted afresh; once it answers, it is shown.
TEST_F(ServerSupervisorTest, GivingUpNotifiesOnceAndTheRetryStartsAfresh) {
    sidecar::testing::write_file(php, failing_server);
    ASSERT_EQ(::chmod(php.c_str(), 0755), 0);
    sidecar::testing::write_file(data_dir / "fail", "");
    auto controller = spawn();
    ASSERT_TRUE(controller);
    const pid_t first = noted_pid("server-1.pid");
    ASSERT_GT(first, 1);

    LoopApplication app;
    SupervisorParts parts;
    parts.controller = controller;
    parts.shown = std::make_shared<ShownServer>();
    parts.port_file = port_file;
    int notices = 0;
    parts.notify_gave_up = [&] { ++notices; };
    const auto shown = parts.shown;
    supervise_server(app, std::move(parts));
    EXPECT_FALSE(shown->retry) << "nothing to retry while the server runs";

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    std::string gave_up = gave_up_address(6);
    ASSERT_TRUE(app.run_until([&] { return !app.window->loaded.empty() && app.window->loaded.back() == gave_up; },
                              180s))
        << "never gave up: " << (app.window->loaded.empty() ? "" : app.window->loaded.back());
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(shown->own_page, gave_up);
    ASSERT_TRUE(shown->retry);
    EXPECT_EQ(sidecar::testing::read_file(data_dir / "starts"), "6");
    // Nothing more happens while the page waits for the user.
    app.run_until([] { return false; }, 2s);
    EXPECT_EQ(sidecar::testing::read_file(data_dir / "starts"), "6");
    EXPECT_EQ(notices, 1);

    // The first retry fails too: five more starts before it gives up again,
    // and a notification of its own.
    app.window->loaded.clear();
    shown->retry();
    gave_up = gave_up_address(11);
    ASSERT_TRUE(app.run_until([&] { return !app.window->loaded.empty() && app.window->loaded.back() == gave_up; },
                              180s))
        << "the retry did not run five fresh starts";
    EXPECT_EQ(sidecar::testing::read_file(data_dir / "starts"), "11");
    EXPECT_EQ(app.window->loaded.front(), own_page_address(restarting_page, "Сервер завершил работу с кодом 3."));
    EXPECT_EQ(notices, 2);

    // The next one finds a server that answers.
    std::filesystem::remove(data_dir / "fail");
    app.window->loaded.clear();
    shown->retry();
    ASSERT_TRUE(app.run_until([&] { return loaded_one_starting_with(app.window->loaded, "http://127.0.0.1:"); },
                              60s));
    EXPECT_EQ(sidecar::testing::read_file(data_dir / "starts"), "12");
    EXPECT_FALSE(shown->retry);
    EXPECT_TRUE(shown->own_page.empty());
    EXPECT_EQ(notices, 2);
    controller->shutdown();
}

}  // namespace
}  // namespace nimbel::shell
