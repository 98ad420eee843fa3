#include "src/main/termination_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace nimbel::shell {
namespace {

bool readable_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

// Each case runs in a child so the test runner keeps its own dispositions.
int run_in_child(void (*body)()) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(TerminationSignals, EachSignalMakesThePipeReadableInsteadOfKilling) {
    EXPECT_EQ(run_in_child([] {
                  if (!TerminationSignals::install()) _exit(2);
                  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
                      if (readable_within(TerminationSignals::fd(), 0)) _exit(3);
                      kill(getpid(), sig);
                      if (!readable_within(TerminationSignals::fd(), 5000)) _exit(4);
                      TerminationSignals::drain();
                  }
              }),
              0);
}

TEST(TerminationSignals, ASignalStartedIgnoredStaysIgnored) {
    EXPECT_EQ(run_in_child([] {
                  signal(SIGHUP, SIG_IGN);
                  if (!TerminationSignals::install()) _exit(2);
                  kill(getpid(), SIGHUP);
                  if (readable_within(TerminationSignals::fd(), 200)) _exit(3);
                  struct sigaction now {};
                  sigaction(SIGHUP, nullptr, &now);
                  if (now.sa_handler != SIG_IGN) _exit(4);
              }),
              0);
}

// A stuck loop: the signal is never acted on. The child's standard error and
// how it ended come back.
struct Ended {
    int status = 0;
    std::string stderr_text;
};

Ended run_capturing_stderr(void (*body)()) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        body();
        _exit(0);
    }
    close(fds[1]);
    Ended ended;
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) ended.stderr_text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    waitpid(pid, &ended.status, 0);
    return ended;
}

TEST(TerminationSignals, ASignalNobodyActsOnEndsTheProcessAfterTheGrace) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        static int current = 0;
        current = sig;
        const Ended ended = run_capturing_stderr([] {
            if (!TerminationSignals::install()) _exit(2);
            kill(getpid(), current);
            // The loop is stuck: nothing drains the pipe.
            for (int i = 0; i < 600; ++i) usleep(100 * 1000);
            _exit(3);
        });
        ASSERT_TRUE(WIFSIGNALED(ended.status)) << "signal " << sig << " status " << ended.status;
        EXPECT_EQ(WTERMSIG(ended.status), sig);
        EXPECT_EQ(ended.stderr_text, "a termination signal was not acted on within 5 s; ending now\n");
    }
}

TEST(TerminationSignals, ASignalActedOnEndsNothing) {
    const Ended ended = run_capturing_stderr([] {
        if (!TerminationSignals::install()) _exit(2);
        kill(getpid(), SIGTERM);
        if (!readable_within(TerminationSignals::fd(), 5000)) _exit(4);
        TerminationSignals::drain();
        // Past the grace: still running.
        for (unsigned i = 0; i < 10 * (TerminationSignals::grace_seconds + 2); ++i) usleep(100 * 1000);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(ended.status)) << ended.status;
    EXPECT_EQ(WEXITSTATUS(ended.status), 0);
    EXPECT_EQ(ended.stderr_text, "");
}

}  // namespace
}  // namespace nimbel::shell
