#include "src/sidecar/sidecar_controller.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

namespace nimbel::sidecar {
namespace {

// A real wait status: a child that exits with `code`, or is killed by `sig`.
int status_of_child(int code, int sig) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The default action of the signal ends the child here, before it reaches _exit(). That
        // call skips exit handlers and the flushing of buffers inherited from the test process.
        if (sig != 0) ::raise(sig);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(ExitReportTest, NamesTheExitStatusOrTheSignal) {
    struct Case {
        std::optional<int> status;
        const char* line;
    };
    const Case cases[] = {
        {status_of_child(1, 0), "[sidecar] nimbel-server exited with status 1"},
        {status_of_child(0, 0), "[sidecar] nimbel-server exited with status 0"},
        {status_of_child(255, 0), "[sidecar] nimbel-server exited with status 255"},
        {status_of_child(0, SIGKILL), "[sidecar] nimbel-server was killed by signal 9 (SIGKILL)"},
        {status_of_child(0, SIGTERM), "[sidecar] nimbel-server was killed by signal 15 (SIGTERM)"},
        {std::nullopt, "[sidecar] nimbel-server stopped"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_server_exit(c.status), c.line);
    // The reaper's own end is told as the reaper's.
    EXPECT_EQ(describe_server_exit(status_of_child(0, SIGKILL), true),
              "[sidecar] nimbel-server-reaper was killed by signal 9 (SIGKILL)");
}

}  // namespace
}  // namespace nimbel::sidecar
