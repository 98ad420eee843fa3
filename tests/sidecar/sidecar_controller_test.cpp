#include "src/sidecar/sidecar_controller.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/common/startup_error.h"
#include "src/sidecar/data_dir.h"
#include "src/sidecar/output_forwarder.h"
#include "src/sidecar/sidecar_process.h"
#include "tests/sidecar/server_fixture.h"
#include "tests/sidecar/test_support.h"

namespace nimbel::sidecar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;
using testing::ScopedEnv;
using testing::process_gone;
using testing::process_state;
using testing::read_file;
using testing::TempDir;
using testing::wait_for_pid_file;
using testing::write_file;

// Measured on the steady clock, so a change of the system time during a test can't bend the grace
// checks.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using ServerTest = testing::ServerFixture;
using testing::script_prelude;

// Makes both parent directories first, so it works on a data directory just wiped and on paths
// that don't exist yet, as in the non-UTF-8 cases.
void plant_stale_files(const std::filesystem::path& port_file, const std::filesystem::path& pid_file) {
    std::filesystem::create_directories(port_file.parent_path());
    std::filesystem::create_directories(pid_file.parent_path());
    write_file(port_file, "4242\n");
    write_file(pid_file, "999\n");
}

// Two rounds: a named release target with stale files in the way, then no target and an empty data
// directory. The script records what it was given and what it found, and the checks compare those
// records.
TEST_F(ServerTest, StartsTheServerCommandInItsDirectoryWithItsEnvironment) {
    struct Case {
        std::optional<std::string> release_target;
        bool stale_files;
        std::string expected_target;
    };
    // Without a release target the server must still find the variable set, to "unknown".
    const Case cases[] = {{"linux-x86_64-deb", true, "linux-x86_64-deb"}, {std::nullopt, false, "unknown"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_target);
        // The first round's `done` would end the second round's wait before the new server had
        // written anything.
        std::filesystem::remove_all(data_dir);
        std::filesystem::create_directories(data_dir);
        if (c.stale_files) plant_stale_files(port_file, pid_file);
        // The port and pid checks run first, before the script writes those files itself. The
        // arguments are artisan, app:serve-local-api, --port-file and the path, so `$4` is the
        // port file. `done` comes last: once it exists, the records written before it are
        // complete, even those written without the atomic `note`.
        script(R"SH(
if [ -e "$4" ]; then note port_existed yes; else note port_existed no; fi
if [ -e "$D/storage/runtime/server.pid" ]; then note pid_existed yes; else note pid_existed no; fi
printf '%s\n' "$0" "$@" > "$D/argv"
pwd -P > "$D/cwd"
printf '%s\n' "$NIMBEL_DATA_DIR" "$NIMBEL_APP_VERSION" "$NIMBEL_RELEASE_TARGET" "$NIMBEL_TEST_INHERITED" > "$D/env"
note stdin "$(readlink /proc/$$/fd/0)"
mkdir -p "$D/storage/runtime"
echo $$ > "$D/storage/runtime/server.pid"
echo 1 > "$4"
note done yes
exec sleep 60
)SH");
        // Two sides of the environment: a variable only the parent has must get through, and a
        // version already set there must give way to the one passed to spawn, 0.2.1.
        ScopedEnv inherited("NIMBEL_TEST_INHERITED", "kept");
        ScopedEnv stale_version("NIMBEL_APP_VERSION", "0.0.1-stale");

        auto controller = spawn(c.release_target);
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(data_dir / "done"); }));
        EXPECT_EQ(read_file(data_dir / "port_existed"), "no\n");
        EXPECT_EQ(read_file(data_dir / "pid_existed"), "no\n");
        EXPECT_EQ(read_file(data_dir / "argv"), php.string() + "\nartisan\napp:serve-local-api\n--port-file\n" +
                                                    port_file.string() + "\n");
        // `pwd -P` prints the path with symbolic links resolved, so the expected path has to be
        // canonical too.
        EXPECT_EQ(read_file(data_dir / "cwd"), std::filesystem::canonical(server_dir).string() + "\n");
        EXPECT_EQ(read_file(data_dir / "env"),
                  data_dir.string() + "\n0.2.1\n" + c.expected_target + "\nkept\n");
        EXPECT_EQ(read_file(data_dir / "stdin"), "/dev/null\n");

        controller->shutdown();
        EXPECT_FALSE(std::filesystem::exists(port_file));
        EXPECT_FALSE(std::filesystem::exists(pid_file));
        // The stop removes the two files but not the directory the server made for them.
        EXPECT_TRUE(std::filesystem::is_directory(data_dir / "storage" / "runtime"));
    }
}

// The script makes no storage directory, so one found here could only come from the controller,
// either at the start or during the stop.
TEST_F(ServerTest, FirstRunCreatesNothingForTheServer) {
    script("note done yes\nexec sleep 60\n");
    auto controller = spawn();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(data_dir / "done"); }));
    EXPECT_FALSE(std::filesystem::exists(data_dir / "storage"));
    controller->shutdown();
    EXPECT_FALSE(std::filesystem::exists(data_dir / "storage"));
}

TEST_F(ServerTest, ServerEndingOnSigtermStopsSoonAndTheGroupIsStillKilled) {
    // The argument after the `sh -c` text becomes that shell's `$0`, which is how the grandchild
    // learns the data directory. It notes its pid only after setting its trap, so a SIGTERM sent
    // once `gc` exists can't end it. The server's loop sleeps briefly because a shell runs a trap
    // only when its foreground command has finished.
    script(R"SH(
sh -c 'trap "" TERM; echo $$ > "$0/gc.tmp"; mv "$0/gc.tmp" "$0/gc"; while :; do sleep 1; done' "$D" </dev/null >/dev/null 2>&1 &
trap 'exit 0' TERM
note server $$
while :; do sleep 0.05; done
)SH");
    auto controller = spawn();
    const pid_t server = noted_pid("server");
    const pid_t grandchild = noted_pid("gc");
    // Without this, a grandchild that had died for some other reason would pass the last check.
    ASSERT_FALSE(process_gone(grandchild));

    const auto start = Clock::now();
    controller->shutdown();
    const double took = seconds_since(start);
    // Well inside the 1.5 s grace: it returned as soon as the server was gone.
    EXPECT_LT(took, 1.3);
    EXPECT_FALSE(process_state(server).has_value());  // reaped
    // The grandchild ignores SIGTERM; only the SIGKILL to the group ends it.
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }, 5s));
}

TEST_F(ServerTest, ServerIgnoringSigtermIsKilledAfterTheGrace) {
    // The trap is set before the note, so the SIGTERM can't reach a script that would still die of
    // it.
    script(R"SH(
trap '' TERM
note server $$
while :; do sleep 0.05; done
)SH");
    auto controller = spawn();
    const pid_t server = noted_pid("server");

    const auto start = Clock::now();
    controller->shutdown();
    const double took = seconds_since(start);
    // The 1.5 s grace, and SIGKILL soon after it: room for a loaded machine
    // on the late side, while a grace of 3 s fails.
    EXPECT_GE(took, 1.5);
    EXPECT_LE(took, 2.7);
    EXPECT_FALSE(process_state(server).has_value());
}

TEST_F(ServerTest, GroupMemberLeftByAnExitedInterpreterIsKilled) {
    // The server waits for `gc` before it exits. Otherwise the kill that follows its exit could
    // hit the grandchild before it had noted its pid, and the test would have nothing to watch.
    script(R"SH(
sh -c 'echo $$ > "$0/gc.tmp"; mv "$0/gc.tmp" "$0/gc"; exec sleep 300' "$D" </dev/null >/dev/null 2>&1 &
while [ ! -e "$D/gc" ]; do sleep 0.05; done
note server $$
exit 0
)SH");
    auto controller = spawn();
    const pid_t server = noted_pid("server");
    const pid_t grandchild = noted_pid("gc");
    // The interpreter's exit takes what it left in its group with it (its
    // reaper sees to that), long before any shutdown.
    ASSERT_TRUE(eventually([&] { return process_gone(server); }));
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }, 5s));

    const auto start = Clock::now();
    controller->shutdown();
    // Below the 1.5 s grace: with the server already gone there is nothing to wait for.
    EXPECT_LT(seconds_since(start), 1.3);
    EXPECT_FALSE(process_state(server).has_value());
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }, 5s));
}

// After one completed stop, files at the same paths no longer belong to this controller. A second
// shutdown that removed them would take away what somebody else had put there since.
TEST_F(ServerTest, SecondShutdownLeavesTheFilesAlone) {
    script(R"SH(
mkdir -p "$D/storage/runtime"
echo $$ > "$D/storage/runtime/server.pid"
echo 4321 > "$4"
note ready yes
while :; do sleep 0.05; done
)SH");
    // The script notes `ready` after writing both files, so the two asserts on them need no
    // polling.
    auto controller = spawn();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(data_dir / "ready"); }));
    ASSERT_TRUE(std::filesystem::exists(port_file));
    ASSERT_TRUE(std::filesystem::exists(pid_file));
    EXPECT_FALSE(controller->is_shutting_down());

    controller->shutdown();
    EXPECT_TRUE(controller->is_shutting_down());
    EXPECT_FALSE(std::filesystem::exists(port_file));
    EXPECT_FALSE(std::filesystem::exists(pid_file));

    plant_stale_files(port_file, pid_file);
    const auto start = Clock::now();
    controller->shutdown();
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_TRUE(controller->is_shutting_down());
    EXPECT_TRUE(std::filesystem::exists(port_file));
    EXPECT_TRUE(std::filesystem::exists(pid_file));
}

// Two threads call shutdown at the same moment on a server deaf to SIGTERM. One of them carries
// out the stop and sits through the grace; the other must return at once instead of queueing
// behind it.
TEST_F(ServerTest, ConcurrentSecondShutdownDoesNotWaitForTheGrace) {
    script(R"SH(
trap '' TERM
note server $$
while :; do sleep 0.05; done
)SH");
    auto controller = spawn();
    const pid_t server = noted_pid("server");

    // Three arrivals: the two stoppers and this thread, which arrives last in the code and so
    // holds them until both have been created.
    std::latch go(3);
    double took[2] = {0, 0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 2; ++i) {
        stoppers.emplace_back([&, i] {
            go.arrive_and_wait();
            const auto start = Clock::now();
            controller->shutdown();
            // Each thread writes its own element, and both are read only after the joins, so no
            // lock is needed.
            took[i] = seconds_since(start);
        });
    }
    go.arrive_and_wait();
    for (auto& t : stoppers) t.join();

    // Either thread may win, so the times are sorted instead of tied to an index. With the 1.5 s
    // grace, something like 0.0 and 1.6 is expected; two calls that both waited would fail the
    // first check.
    const double quick = std::min(took[0], took[1]);
    const double slow = std::max(took[0], took[1]);
    EXPECT_LT(quick, 1.0);
    EXPECT_GE(slow, 1.3);
    EXPECT_LE(slow, 4.0);
    EXPECT_FALSE(process_state(server).has_value());
}

// A server with `on_term` as its SIGTERM trap, writing its port file; exits
// the controller reports as the server's own are counted.
class BegunShutdownTest : public ServerTest {
protected:
    // `on_term` is pasted between single quotes, so it must not contain one. The trap and the port
    // file both precede the note, so when this returns the server handles SIGTERM as asked and the
    // port file exists.
    void start(const std::string& on_term) {
        script("n=0\ntrap '" + on_term + "' TERM\necho 4321 > \"$4\"\nnote server $$\nwhile :; do sleep 0.05; done\n");
        controller = spawn();
        server = noted_pid("server");
        controller->on_server_exit([this](const ServerExit&) { ++exits_seen; });
    }

    std::shared_ptr<SidecarController> controller;
    pid_t server = -1;
    // Atomic, so that the callback may count on one thread while the test reads on another.
    std::atomic<int> exits_seen{0};
};

// begin_shutdown sends the SIGTERM and returns, and shutdown later finishes the job. With the
// grace running from the first call, a pause of about 1 s leaves roughly 0.5 s for shutdown to
// wait: under 1.5 s on its own, yet at least 1.5 s in total.
TEST_F(BegunShutdownTest, OneSigtermAndTheStopCountsTheGraceFromIt) {
    start("n=$((n+1)); note terms $n");  // counts the SIGTERMs it gets, and stays

    const auto begun = Clock::now();
    controller->begin_shutdown();
    EXPECT_TRUE(controller->is_shutting_down());
    // The helper meant for pid files serves here to wait for a number: the count of SIGTERMs, not
    // a pid.
    EXPECT_EQ(wait_for_pid_file(data_dir / "terms"), 1);
    // Once a stop has begun, a restart is refused.
    EXPECT_FALSE(controller->restart());
    controller->begin_shutdown();  // no second SIGTERM
    // A process that has vanished is read as 'Z' too, so the check fails both for a zombie and for
    // one already reaped.
    EXPECT_NE(process_state(server).value_or('Z'), 'Z');  // still running
    EXPECT_TRUE(std::filesystem::exists(port_file));

    std::this_thread::sleep_for(1s);
    const auto stopping = Clock::now();
    controller->shutdown();
    // What was left of the grace, not a new one.
    EXPECT_LT(seconds_since(stopping), 1.5);
    EXPECT_GE(seconds_since(begun), 1.5);
    EXPECT_FALSE(process_state(server).has_value());
    // Read after the server has been reaped, so the count is final: neither the second
    // begin_shutdown nor shutdown itself sent another SIGTERM.
    EXPECT_EQ(read_file(data_dir / "terms"), "1\n");
    EXPECT_FALSE(std::filesystem::exists(port_file));
    EXPECT_EQ(exits_seen, 0);
}

// The server obeys the early SIGTERM and ends before shutdown is called. Its exit must not be
// reported as one of its own accord, and clearing up stays with shutdown.
TEST_F(BegunShutdownTest, ServerEndingOnItIsLeftToTheStop) {
    start("exit 0");

    controller->begin_shutdown();
    // Ended, and not collected as a server that stopped on its own.
    ASSERT_TRUE(eventually([&] { return process_gone(server); }));
    // Still there although the server has ended: begin_shutdown doesn't remove it, shutdown does.
    EXPECT_TRUE(std::filesystem::exists(port_file));

    const auto stopping = Clock::now();
    controller->shutdown();
    // The server is already gone, so shutdown only has to collect it and doesn't sit out the
    // grace.
    EXPECT_LT(seconds_since(stopping), 1.0);
    EXPECT_FALSE(process_state(server).has_value());
    EXPECT_FALSE(std::filesystem::exists(port_file));
    EXPECT_EQ(exits_seen, 0);
}

// The result tells the two endings apart: false when the time ran out, true when a shutdown has
// begun.
TEST_F(ServerTest, WaitOrStopTimesOutOrWakesOnShutdown) {
    script("while :; do sleep 0.05; done\n");
    auto controller = spawn();

    // Zero is a plain poll: no shutdown yet, so false.
    EXPECT_FALSE(controller->wait_or_stop(0ns));
    auto start = Clock::now();
    EXPECT_FALSE(controller->wait_or_stop(300ms));
    EXPECT_GE(seconds_since(start), 0.3);
    EXPECT_LT(seconds_since(start), 5.0);

    // Woken by a shutdown on another thread, even with no time limit at all.
    std::optional<bool> woken;
    double waited = 0;
    std::thread waiter([&] {
        const auto t = Clock::now();
        // The longest duration there is: adding it to the current time would overflow. A wait that
        // did so could end at once, and the lower bound on `waited` would catch that.
        woken = controller->wait_or_stop(std::chrono::nanoseconds::max());
        waited = seconds_since(t);
    });
    std::thread timed_waiter([&] { EXPECT_TRUE(controller->wait_or_stop(20s)); });
    // Gives both threads time to be waiting before the shutdown. The waiter starts its clock a
    // little after this sleep may have begun, hence a lower bound of 0.4 s and not 0.5 s.
    std::this_thread::sleep_for(500ms);
    controller->shutdown();
    waiter.join();
    timed_waiter.join();
    ASSERT_TRUE(woken.has_value());
    EXPECT_TRUE(*woken);
    EXPECT_GE(waited, 0.4);
    EXPECT_LT(waited, 10.0);

    // After the shutdown: at once.
    start = Clock::now();
    // The stop is remembered: a wait begun after it returns true without using its 20 s, and even
    // a zero wait reports true.
    EXPECT_TRUE(controller->wait_or_stop(20s));
    EXPECT_TRUE(controller->wait_or_stop(0ns));
    EXPECT_LT(seconds_since(start), 1.0);
}

// No shutdown call here: destroying the controller has to do the whole stop. The last checks don't
// poll, so the server must be reaped and its port file removed by the time reset() returns.
TEST_F(ServerTest, ReleasingTheLastReferenceStopsTheServer) {
    script(R"SH(
echo 1 > "$4"
note server $$
while :; do sleep 0.05; done
)SH");
    auto controller = spawn();
    const pid_t server = noted_pid("server");
    ASSERT_TRUE(std::filesystem::exists(port_file));
    auto second = controller;
    controller.reset();
    EXPECT_FALSE(process_gone(server));  // another reference remains
    second.reset();
    EXPECT_FALSE(process_state(server).has_value());
    EXPECT_FALSE(std::filesystem::exists(port_file));
}

// Reads one field of a /proc status text. The newline in the search pins the name to the start of
// a line, so the very first line can't be found. The + 3 skips that newline, the colon and the
// tab: for "SigBlk" the value begins 6 + 3 = 9 characters after the match. A value with no newline
// after it runs to the end of the text.
std::string status_field(const std::string& status, const std::string& name) {
    const auto at = status.find("\n" + name + ":\t");
    if (at == std::string::npos) return "<missing>";
    const auto begin = at + name.size() + 3;
    return status.substr(begin, status.find('\n', begin) - begin);
}

// An empty handler makes a signal caught, which differs from SIG_IGN: exec resets caught signals
// to their default but keeps ignored ones ignored.
extern "C" void ignore_signal(int) {}

// A blocked mask and ignored signals survive fork and exec, so a server would inherit them from
// the thread that starts it unless they were reset. The test sets up both, spawns, and reads the
// masks the kernel reports for the server process.
TEST_F(ServerTest, ServerStartsWithNoBlockedAndNoIgnoredSignals) {
    // With `exec`, cat replaces the shell in the same process, so the status shown is the server's
    // own, free of handlers the shell may have had.
    script(R"SH(exec cat /proc/self/status > "$D/status")SH");

    sigset_t blocked, previous_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGCHLD);
    // Changes the mask of this thread only, which is enough because this thread calls spawn.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
    struct sigaction ignore {}, handle {}, old_hup {}, old_int {}, old_usr2 {}, old_pipe {};
    ignore.sa_handler = SIG_IGN;
    handle.sa_handler = ignore_signal;
    sigaction(SIGHUP, &ignore, &old_hup);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigaction(SIGUSR2, &handle, &old_usr2);

    auto controller = spawn();

    // Put back straight after the spawn, ahead of the checks, so that a failed assert can't leave
    // the test process with these settings.
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGUSR2, &old_usr2, nullptr);

    std::string status;
    ASSERT_TRUE(eventually([&] {
        status = read_file(data_dir / "status");
        // cat writes the file bit by bit, so a read may catch it half done. This field comes after
        // the signal masks in the text; once it is there, they are too.
        return status.find("nonvoluntary_ctxt_switches") != std::string::npos;
    }));
    EXPECT_EQ(status_field(status, "SigBlk"), "0000000000000000");
    EXPECT_EQ(status_field(status, "SigIgn"), "0000000000000000");
    EXPECT_EQ(status_field(status, "SigCgt"), "0000000000000000");
}

TEST_F(ServerTest, NonUtf8PathsFailBeforeAnyProcessStarts) {
    // The byte 0xFF occurs nowhere in valid UTF-8, and neither does the 0xFE used below.
    const auto odd_dir = tmp / "data-\xff";
    struct Case {
        std::filesystem::path data;
        std::filesystem::path port;
    };
    // Both paths bad, then only the port file, then only the data directory, so neither check can
    // hide behind the other.
    const Case cases[] = {
        {odd_dir, odd_dir / "server.port"},
        {data_dir, data_dir / "server-\xfe.port"},
        {odd_dir, data_dir / "server.port"},
    };
    const auto marker = tmp / "started";
    // Written without the prelude, and with the marker outside the data directories: any run at
    // all leaves a trace.
    testing::write_script(php, "echo yes > '" + marker.string() + "'\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port.string());
        plant_stale_files(c.port, pid_file_for(c.data));
        try {
            SidecarController::spawn(php, server_dir, c.data, c.port, "0.2.1", std::nullopt);
            ADD_FAILURE() << "spawn succeeded";
        } catch (const StartupError& e) {
            EXPECT_EQ(e.line(), "non-utf8 data dir path");
        }
        // The stale files go even though the start fails, so nobody reads them as those of a
        // running server.
        EXPECT_FALSE(std::filesystem::exists(c.port));
        EXPECT_FALSE(std::filesystem::exists(pid_file_for(c.data)));
    }
    // A process started by mistake would need a moment to write its marker; checking at once could
    // miss it.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// What stays in place of a stale file would be read as the new server's:
// the start fails, naming it, before any process exists.
TEST_F(ServerTest, AStaleFileThatCannotBeRemovedFailsTheStartWithItsName) {
    const auto marker = tmp / "started";
    testing::write_script(php, "echo yes > '" + marker.string() + "'\nexec sleep 60\n");
    // Each file in turn is the one that can't go, so both removals are checked for reporting their
    // failure.
    for (const auto& stuck : {port_file, pid_file}) {
        SCOPED_TRACE(stuck.string());
        // Also clears the directory the previous round left at the other path, where a plain file
        // now has to be written.
        std::filesystem::remove_all(data_dir);
        plant_stale_files(port_file, pid_file);
        std::filesystem::remove(stuck);
        // The entry inside keeps the directory from being removed as an empty one.
        std::filesystem::create_directories(stuck / "inside");  // unlink(2) fails: EISDIR
        try {
            spawn();
            ADD_FAILURE() << "spawn succeeded";
        } catch (const StartupError& e) {
            EXPECT_EQ(e.line(), "failed to remove the stale file " + stuck.string() + ": " + std::strerror(EISDIR));
        }
        EXPECT_TRUE(std::filesystem::is_directory(stuck));
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a server was started";
}

TEST_F(ServerTest, InterpreterThatCannotStartIsAFatalErrorWithTheSystemText) {
    testing::write_script(tmp / "not-executable", "exit 0\n");
    ::chmod((tmp / "not-executable").c_str(), 0644);
    // A script that would run, so in the last case only the missing working directory can be at
    // fault.
    testing::write_script(tmp / "fine", "exit 0\n");
    struct Case {
        std::filesystem::path php;
        std::filesystem::path server_dir;
        std::string line;
    };
    // Whether the program or its directory is the obstacle, the message has the same opening and
    // ends with the system's text for the error.
    const Case cases[] = {
        {tmp / "no-such-php", server_dir, "failed to spawn the php interpreter: No such file or directory"},
        {tmp / "not-executable", server_dir, "failed to spawn the php interpreter: Permission denied"},
        {server_dir, server_dir, "failed to spawn the php interpreter: Permission denied"},  // a directory
        {tmp / "fine", tmp / "no-such-dir", "failed to spawn the php interpreter: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.php.string());
        plant_stale_files(port_file, pid_file);
        try {
            SidecarController::spawn(c.php, c.server_dir, data_dir, port_file, "0.2.1", std::nullopt);
            ADD_FAILURE() << "spawn succeeded";
        } catch (const StartupError& e) {
            EXPECT_EQ(e.line(), c.line);
        }
        EXPECT_FALSE(std::filesystem::exists(port_file));
        EXPECT_FALSE(std::filesystem::exists(pid_file));
    }
    // The failed children were reaped: no zombie child is left to collect.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD means there are no children at all; with one still running, waitpid would have
    // returned 0. It covers the whole test process, so a child left by an earlier test in it would
    // fail here too.
    EXPECT_EQ(errno, ECHILD);
}

// Failure halfway through a start: the server is already running when one of its output threads
// can't be created. The error may only be reported once the server, deaf to SIGTERM, has been
// dealt with.
TEST_F(ServerTest, ForwardingThreadThatCannotStartStopsTheServerFirst) {
    script(R"SH(
sh -c 'trap "" TERM; echo $$ > "$0/gc.tmp"; mv "$0/gc.tmp" "$0/gc"; exec sleep 300' "$D" </dev/null >/dev/null 2>&1 &
note server $$
trap '' TERM
while :; do sleep 0.05; done
)SH");
    // Calls the layer beneath the controller, because start_server accepts the thread starter as
    // an argument and so lets the test make it fail.
    auto command = build_server_command(ServerSettings{php, server_dir, data_dir, port_file, "0.2.1", std::nullopt},
                                        current_environment());
    ASSERT_TRUE(command);
    std::optional<pid_t> server, grandchild;
    int calls = 0;
    // The first call starts a real thread. The second waits until both pids are noted and only
    // then fails; failing sooner could kill the processes before the test knew which to look for.
    const ForwarderStarter failing_second = [&](UniqueFd source, int target, UniqueFd writer_exit) {
        if (++calls == 1) return start_forwarding_thread(std::move(source), target, std::move(writer_exit));
        server = wait_for_pid_file(data_dir / "server");
        grandchild = wait_for_pid_file(data_dir / "gc");
        return Status::fail("Resource temporarily unavailable");
    };
    try {
        start_server(command.value(), failing_second);
        ADD_FAILURE() << "start_server succeeded";
    } catch (const StartupError& e) {
        EXPECT_EQ(e.line(), "failed to spawn thread: Resource temporarily unavailable");
    }
    ASSERT_TRUE(server && grandchild);
    // Not polled: the server has to be reaped before the exception leaves start_server. The
    // grandchild is not ours to reap, so its end is awaited.
    EXPECT_FALSE(process_state(*server).has_value());  // killed and reaped
    EXPECT_TRUE(eventually([&] { return process_gone(*grandchild); }, 5s));
}

// Runs the spawn helper (a process that starts a server through the
// controller and then waits) with its standard output and error in files.
pid_t start_helper(const std::filesystem::path& php, const std::filesystem::path& server_dir,
                   const std::filesystem::path& data_dir, const std::filesystem::path& port_file,
                   const std::filesystem::path& out, const std::filesystem::path& err) {
    const std::string helper = NIMBEL_SPAWN_HELPER;
    std::vector<std::string> args = {helper, php, server_dir, data_dir, port_file};
    std::vector<char*> argv;
    // argv points into the strings of `args`, so that vector must stay unchanged until the exec.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Built before the fork: a child forked from a process with several threads may be left with a
    // locked heap, so it shouldn't allocate.
    const std::string out_s = out, err_s = err;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit no_core{0, 0};  // some tests end it with SIGSEGV or SIGABRT
        ::setrlimit(RLIMIT_CORE, &no_core);
        const int o = ::open(out_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The exit codes tell the failures apart: 120 for the redirection, 121 below for the exec.
        // `_exit` skips the exit handlers and stream buffers the child copied from the test
        // process.
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(120);
        ::execv(argv[0], argv.data());
        ::_exit(121);
    }
    // Only the parent gets here. A failed fork gives -1, which is why callers assert a pid above
    // 0.
    return pid;
}

// SIGKILL can't be caught, so the helper gets no chance to clean up. The wait blocks until it has
// ended and leaves no zombie.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST_F(ServerTest, ServerOutputIsRelayedLineByLineWithThePrefix) {
    // One case a line: a CR LF ending, the same on standard error, a byte that isn't UTF-8, an
    // ordinary line, and a last line with no newline before the script exits.
    script(R"SH(
printf 'listening\r\n'
printf 'warning\r\n' >&2
printf 'bad\377byte\n'
printf 'after\n'
printf 'unterminated' >&2
)SH");
    const pid_t helper = start_helper(php, server_dir, data_dir, port_file, tmp / "out", tmp / "err");
    ASSERT_GT(helper, 0);
    // The bad byte becomes U+FFFD, the bytes EF BF BD. The literal is split after it because "b"
    // is a hex digit and would otherwise be read as part of the escape.
    const std::string expected_out =
        "[nimbel-server] listening\n[nimbel-server] bad\xEF\xBF\xBD" "byte\n[nimbel-server] after\n";
    const std::string expected_err = "[nimbel-server] warning\n[nimbel-server] unterminated\n";
    // The result is ignored on purpose: on a timeout the helper must still be killed, and the
    // comparisons below then show what differed.
    eventually([&] { return read_file(tmp / "out") == expected_out && read_file(tmp / "err") == expected_err; });
    kill_and_reap(helper);
    EXPECT_EQ(read_file(tmp / "out"), expected_out);
    EXPECT_EQ(read_file(tmp / "err"), expected_err);
}

TEST_F(ServerTest, ServerDiesWithTheShellThatStartedIt) {
    // `exec` keeps the pid, so the noted one is that of the long sleep. Nothing in the script
    // reacts to the helper's death; the end has to come from outside.
    script(R"SH(
note server $$
exec sleep 300
)SH");
    const pid_t helper = start_helper(php, server_dir, data_dir, port_file, tmp / "out", tmp / "err");
    ASSERT_GT(helper, 0);
    const pid_t server = noted_pid("server");
    ASSERT_FALSE(process_gone(server));
    kill_and_reap(helper);
    EXPECT_TRUE(eventually([&] { return process_gone(server); }, 10s));
}

// However the process holding the controller ends, no handler of its own
// runs: its server's reaper stops the server, a member of its group and a
// daemon in a session of its own (all deaf to SIGTERM), and removes the
// port and pid files.
TEST_F(ServerTest, NothingOfTheServerOutlivesAShellThatDiesOutright) {
    for (const int sig : {SIGKILL, SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(::strsignal(sig));
        // Notes from the previous signal's round would be taken for this one's, and the test would
        // watch pids long dead.
        for (const char* name : {"server", "member", "daemon"}) std::filesystem::remove(data_dir / name);
        // The inner shells are new programs and don't know the prelude's `note`, so each defines
        // its own, with the data directory as `$0`. `setsid` moves the daemon out of the server's
        // group, where a kill sent to the group can't reach it. An ignored SIGTERM stays ignored
        // across `exec`, so the sleeps are deaf to it as well.
        script(R"SH(
trap '' TERM
mkdir -p "$D/storage/runtime"
echo $$ > "$D/storage/runtime/server.pid"
echo 4321 > "$4"
sh -c 'trap "" TERM; note() { printf "%s\n" "$2" > "$0/$1.tmp" && mv "$0/$1.tmp" "$0/$1"; }; note member $$; exec sleep 300' "$D" </dev/null &
setsid sh -c 'trap "" TERM; note() { printf "%s\n" "$2" > "$0/$1.tmp" && mv "$0/$1.tmp" "$0/$1"; }; note daemon $$; exec sleep 300' "$D" &
note server $$
while :; do sleep 0.05; done
)SH");
        const pid_t helper = start_helper(php, server_dir, data_dir, port_file, tmp / "out", tmp / "err");
        ASSERT_GT(helper, 0);
        // What a failure would leave running: only processes that still
        // carry this test's data directory, whatever became of the pids.
        struct KillAtEnd {
            std::vector<pid_t> pids;
            std::string marker;
            // Runs at the end of each round, also when an assert returns early. A pid may have
            // been reused by then, so the environment is checked before the kill. The -1 of a
            // missing note matches no process in /proc and so isn't passed to kill, where it would
            // mean every process allowed.
            ~KillAtEnd() {
                for (const pid_t pid : pids) {
                    if (read_file("/proc/" + std::to_string(pid) + "/environ").find(marker) != std::string::npos) {
                        ::kill(pid, SIGKILL);
                    }
                }
            }
        } leftovers{{}, std::string("NIMBEL_DATA_DIR=") + data_dir.string() + '\0'};
        const pid_t server = noted_pid("server");
        const pid_t member = noted_pid("member");
        const pid_t daemon = noted_pid("daemon");
        leftovers.pids = {server, member, daemon};
        // Makes sure the daemon really is in another session; otherwise a kill of the group would
        // be enough to pass.
        ASSERT_NE(::getsid(daemon), ::getsid(server));
        ASSERT_TRUE(std::filesystem::exists(port_file));
        ASSERT_TRUE(std::filesystem::exists(pid_file));

        ::kill(helper, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(helper, &status, 0), helper);
        // The helper must have died of the signal; an ordinary exit could have run its own
        // cleanup.
        ASSERT_TRUE(WIFSIGNALED(status));
        for (const pid_t pid : {server, member, daemon}) {
            EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 20s)) << pid;
        }
        // Polled apart from the processes, since the files may be removed a little later than the
        // last of them ends.
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(port_file); }, 20s));
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(pid_file); }, 20s));
    }
}

// A server that exits on its own takes a daemon it left in a session of its
// own with it, and the relays of its output end although the daemon held
// the pipes.
TEST_F(ServerTest, ADaemonAServerLeftGoesWhenTheServerExits) {
    script(R"SH(
setsid sh -c 'trap "" TERM; note() { printf "%s\n" "$2" > "$0/$1.tmp" && mv "$0/$1.tmp" "$0/$1"; }; note daemon $$; exec sleep 300' "$D" &
while [ ! -e "$D/daemon" ]; do sleep 0.05; done
note server $$
while [ ! -e "$D/go" ]; do sleep 0.05; done
exit 0
)SH");
    auto controller = spawn();
    const pid_t server = noted_pid("server");
    const pid_t daemon = noted_pid("daemon");
    // Both still run: the server exits once told to.
    ASSERT_NE(::getsid(daemon), ::getsid(server));
    std::ofstream(data_dir / "go").put('\n');
    EXPECT_TRUE(eventually([&] { return process_gone(daemon); }, 20s));
    controller->shutdown();
    ::kill(daemon, SIGKILL);  // after a failure only
}

TEST_F(ServerTest, HelperReportsAFailedStartAsAFatalError) {
    const pid_t helper =
        start_helper(tmp / "missing-php", server_dir, data_dir, port_file, tmp / "out", tmp / "err");
    int status = 0;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status));
    // Differs from the 120 and 121 of start_helper, so a helper that never ran isn't mistaken for
    // one reporting a failed start.
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_EQ(read_file(tmp / "err"), "failed to spawn the php interpreter: No such file or directory\n");
}

}  // namespace
}  // namespace nimbel::sidecar
