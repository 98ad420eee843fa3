#include "src/main/standard_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/main/termination_signals.h"

namespace nimbel::shell {
namespace {

bool is_dev_null(int fd) {
    struct stat st {};
    struct stat null_st {};
    return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null_st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == null_st.st_rdev;
}

// Runs in a child with the given standard descriptors closed; exit status 0
// when the shell's start-up descriptors end up where they belong.
int start_with_closed(const std::vector<int>& closed) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const int fd : closed) ::close(fd);
        if (!open_missing_standard_streams()) _exit(2);
        for (const int fd : closed) {
            if (!is_dev_null(fd)) _exit(3);
        }
        if (::fcntl(STDOUT_FILENO, F_GETFL) < 0 || (::fcntl(STDOUT_FILENO, F_GETFL) & O_ACCMODE) == O_RDONLY) {
            _exit(4);
        }
        // What the signal sources open (GLib's wake-up descriptors) must
        // not take the place of a standard stream.
        if (!TerminationSignals::install()) _exit(5);
        for (const int fd : closed) {
            if (!is_dev_null(fd)) _exit(6);
        }
        _exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(StandardStreams, ClosedOnesAreOpenedOnTheNullDeviceBeforeAnythingElse) {
    const std::vector<std::vector<int>> cases = {{},
                                                 {STDIN_FILENO},
                                                 {STDOUT_FILENO, STDERR_FILENO},
                                                 {STDERR_FILENO},
                                                 {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};
    for (const auto& closed : cases) {
        std::string names;
        for (const int fd : closed) names += std::to_string(fd) + " ";
        EXPECT_EQ(start_with_closed(closed), 0) << "closed: " << names;
    }
}

}  // namespace
}  // namespace nimbel::shell
