// The controller's watch on its server: an exit is noticed at once, the
// process reaped and its group cleared, and a new server can be started.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/sidecar/data_dir.h"
#include "src/sidecar/sidecar_controller.h"
#include "tests/sidecar/server_fixture.h"
#include "tests/sidecar/test_support.h"

namespace nimbel::sidecar {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::process_gone;
using testing::process_state;
using testing::read_file;
using testing::TempDir;
using testing::wait_for_pid_file;
using testing::write_file;

// Every exit the listener was told of, in order.
class ExitLog {
public:
    std::function<void(const ServerExit&)> listener() {
        return [this](const ServerExit& exit) {
            std::lock_guard lock(mutex_);
            exits_.push_back(exit);
            threads_.push_back(std::this_thread::get_id());
            cv_.notify_all();
        };
    }
    std::optional<ServerExit> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, 20s, [&] { return exits_.size() >= count; })) return std::nullopt;
        return exits_[count - 1];
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return exits_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<ServerExit> exits_;
    std::vector<std::thread::id> threads_;
};

// The fixture server: notes its pid (and a group member's, when it starts
// one) in the data directory, writes its port file and pid file, then does
// what the file "mode" in the data directory says: "exit N", "wait"
// (until killed).
const std::string fixture = R"SH(
n=$(cat "$D/starts" 2>/dev/null || echo 0); n=$((n + 1)); note starts $n
if [ -e "$4" ]; then note port_existed_$n yes; else note port_existed_$n no; fi
sh -c 'trap "" TERM; while :; do sleep 1; done' </dev/null >/dev/null 2>&1 &
note member_$n $!
mkdir -p "$D/storage/runtime"
echo $$ > "$D/storage/runtime/server.pid"
echo 4242 > "$4"
note server_$n $$
set -- $(cat "$D/mode")
case "$1" in
  exit) exit "$2" ;;
  speak)
    # Lines on standard error right before the end, after most of a pipe's
    # buffer of other output for the relay to work through first.
    head -c 61000 /dev/zero | tr '\0' 'x' | fold -w 100 >&2
    echo >&2
    i=1; while [ $i -le 6 ]; do echo "line $i" >&2; i=$((i + 1)); done
    echo "last <i>line</i>" >&2
    exit 4 ;;
  *) while :; do sleep 0.05; done ;;
esac
)SH";

class ExitWatchTest : public testing::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        script(fixture);
        mode("wait");
    }

    void mode(const std::string& m) {
        write_file(data_dir / "mode.tmp", m + "\n");
        std::filesystem::rename(data_dir / "mode.tmp", data_dir / "mode");
    }
    pid_t noted(const std::string& name) { return noted_pid(name); }
};

// Reaped: not even a zombie is left (a zombie's /proc entry stays until then).
bool reaped(pid_t pid) { return !process_state(pid).has_value(); }

TEST_F(ExitWatchTest, AnExitIsCollectedAtOnceWithItsStatusAndItsGroupCleared) {
    struct Case {
        const char* name;
        const char* mode;  // the fixture's mode
        bool kill_it;      // SIGKILL to the server once it runs
        bool exited;       // an exit status (else a signal)
        int value;         // exit status or signal
    };
    const Case cases[] = {
        {"killed with SIGKILL", "wait", true, false, SIGKILL},
        {"exit status 1", "exit 1", false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(data_dir / "starts");
        mode(c.mode);
        ExitLog log;
        auto controller = spawn();
        controller->on_server_exit(log.listener());
        controller->set_server_port(4242);
        const pid_t server = noted("server_1");
        const pid_t member = noted("member_1");
        if (c.kill_it) ::kill(server, SIGKILL);

        const auto exit = log.wait_for(1);
        ASSERT_TRUE(exit) << "no exit reported";
        ASSERT_TRUE(exit->wait_status);
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(*exit->wait_status));
            EXPECT_EQ(WEXITSTATUS(*exit->wait_status), c.value);
        } else {
            ASSERT_TRUE(WIFSIGNALED(*exit->wait_status));
            EXPECT_EQ(WTERMSIG(*exit->wait_status), c.value);
        }
        EXPECT_TRUE(reaped(server)) << "the exited server was not reaped";
        // What it left in its group is gone, and so are its files and its port.
        EXPECT_TRUE(eventually([&] { return process_gone(member); }));
        EXPECT_FALSE(std::filesystem::exists(port_file));
        EXPECT_FALSE(std::filesystem::exists(pid_file));
        EXPECT_FALSE(controller->server_endpoint().port.has_value());
        EXPECT_FALSE(controller->is_shutting_down());
        EXPECT_EQ(log.count(), 1u);
        controller->shutdown();
    }
}

// The exit is told with the server's last lines of standard error, once
// their relay has ended: the lines written right before the end are among
// them.
TEST_F(ExitWatchTest, AnExitComesWithTheLastLinesOfStandardError) {
    mode("speak");
    ExitLog log;
    auto controller = spawn();
    controller->on_server_exit(log.listener());
    const auto exit = log.wait_for(1);
    ASSERT_TRUE(exit) << "no exit reported";
    ASSERT_TRUE(exit->wait_status);
    EXPECT_EQ(WEXITSTATUS(*exit->wait_status), 4);
    EXPECT_EQ(exit->last_error_lines,
              (std::vector<std::string>{"line 3", "line 4", "line 5", "line 6", "last <i>line</i>"}));

    // A restarted server's lines are its own.
    mode("exit 5");
    ASSERT_TRUE(controller->restart());
    const auto second = log.wait_for(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(WEXITSTATUS(*second->wait_status), 5);
    EXPECT_EQ(second->last_error_lines, std::vector<std::string>{});
    controller->shutdown();
}

TEST_F(ExitWatchTest, AnExitBeforeTheListenerIsSetIsCollectedWhenItIs) {
    auto controller = spawn();
    const pid_t server = noted("server_1");
    const pid_t member = noted("member_1");
    ::kill(server, SIGKILL);
    // Without a listener the exit is only remembered; what the server left
    // in its group goes with it all the same (its reaper sees to that).
    ASSERT_TRUE(eventually([&] { return process_gone(server); }));
    EXPECT_TRUE(eventually([&] { return process_gone(member); }));
    std::this_thread::sleep_for(200ms);  // room for a watch that acted wrongly
    EXPECT_FALSE(controller->is_shutting_down());

    ExitLog log;
    controller->on_server_exit(log.listener());
    const auto exit = log.wait_for(1);
    ASSERT_TRUE(exit);
    ASSERT_TRUE(exit->wait_status);
    EXPECT_EQ(WTERMSIG(*exit->wait_status), SIGKILL);
    EXPECT_TRUE(reaped(server));
    EXPECT_TRUE(eventually([&] { return process_gone(member); }));
}

TEST_F(ExitWatchTest, RestartRunsTheSameCommandAfreshAndIsWatchedAgain) {
    ExitLog log;
    auto controller = spawn();
    controller->on_server_exit(log.listener());
    ::kill(noted("server_1"), SIGKILL);
    ASSERT_TRUE(log.wait_for(1));

    // A stale port file must not survive into the new start.
    write_file(port_file, "1\n");
    ASSERT_TRUE(controller->restart());
    const pid_t second = noted("server_2");
    EXPECT_EQ(read_file(data_dir / "port_existed_2"), "no\n");
    EXPECT_FALSE(controller->restart()) << "a second server was started beside the running one";

    ::kill(second, SIGKILL);
    ASSERT_TRUE(log.wait_for(2));
    EXPECT_TRUE(reaped(second));
    EXPECT_EQ(log.count(), 2u);

    // Shutdown is final: nothing starts afterwards.
    controller->shutdown();
    EXPECT_FALSE(controller->restart());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(read_file(data_dir / "starts"), "2\n");
}

// A port file the restart cannot remove is no port of the new server: that
// start fails, naming it, and nothing is started.
TEST_F(ExitWatchTest, ARestartThatCannotRemoveAStaleFileFailsWithItsName) {
    ExitLog log;
    auto controller = spawn();
    controller->on_server_exit(log.listener());
    ::kill(noted("server_1"), SIGKILL);
    ASSERT_TRUE(log.wait_for(1));

    std::filesystem::create_directories(port_file / "inside");  // unlink(2) fails: EISDIR
    const Status restarted = controller->restart();
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(), "failed to remove the stale file " + port_file.string() + ": " + std::strerror(EISDIR));
    EXPECT_FALSE(controller->server_group().has_value());

    // Once it can be removed, the next start goes ahead.
    std::filesystem::remove_all(port_file);
    ASSERT_TRUE(controller->restart());
    const pid_t second = noted("server_2");
    EXPECT_EQ(controller->server_group(), second);
    EXPECT_EQ(read_file(data_dir / "starts"), "2\n");
    controller->shutdown();
}

TEST_F(ExitWatchTest, ASignalledServerIsCollectedButShutdownReportsNoExit) {
    ExitLog log;
    auto controller = spawn();
    controller->on_server_exit(log.listener());
    const pid_t first = noted("server_1");
    const pid_t member = noted("member_1");

    // The member ignores SIGTERM; the server does not.
    controller->signal_server(SIGTERM);
    const auto exit = log.wait_for(1);
    ASSERT_TRUE(exit && exit->wait_status);
    EXPECT_EQ(WTERMSIG(*exit->wait_status), SIGTERM);
    EXPECT_TRUE(reaped(first));
    EXPECT_TRUE(eventually([&] { return process_gone(member); }));
    EXPECT_FALSE(std::filesystem::exists(port_file));
    EXPECT_FALSE(controller->is_shutting_down());
    controller->signal_server(SIGKILL);  // none runs: nothing happens

    ASSERT_TRUE(controller->restart());
    const pid_t second = noted("server_2");
    controller->shutdown();
    EXPECT_TRUE(reaped(second));
    std::this_thread::sleep_for(200ms);  // room for a wrongly reported exit
    EXPECT_EQ(log.count(), 1u);
}

TEST_F(ExitWatchTest, EndpointChangesWakeTheirWaiters) {
    auto controller = spawn();
    const auto before = controller->server_endpoint();
    EXPECT_FALSE(before.port);

    std::thread setter([&] {
        std::this_thread::sleep_for(100ms);
        controller->set_server_port(4242);
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(controller->wait_for_change_or_stop(60s, before.generation));
    setter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << "the change did not wake the waiter";
    const auto after = controller->server_endpoint();
    EXPECT_NE(after.generation, before.generation);
    EXPECT_EQ(after.port, 4242);

    // Unchanged: the wait runs out; shutdown ends it with true.
    EXPECT_FALSE(controller->wait_for_change_or_stop(10ms, after.generation));
    std::thread stopper([&] { controller->shutdown(); });
    EXPECT_TRUE(controller->wait_for_change_or_stop(60s, after.generation));
    stopper.join();
}

}  // namespace
}  // namespace nimbel::sidecar
