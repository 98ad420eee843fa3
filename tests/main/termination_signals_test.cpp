#include "src/main/termination_signals.h"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace nimbel::shell {
namespace {

// Runs the default main context until `done` or `ms` have passed.
bool loop_until(const bool& done, int ms) {
    const gint64 deadline = g_get_monotonic_time() + gint64{ms} * 1000;
    while (!done && g_get_monotonic_time() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        usleep(1000);
    }
    return done;
}

bool acted = false;

void count_acted() { acted = true; }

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

TEST(TerminationSignals, EachSignalRunsTheLoopsActionInsteadOfKilling) {
    EXPECT_EQ(run_in_child([] {
                  if (!TerminationSignals::install()) _exit(2);
                  TerminationSignals::act_on(count_acted);
                  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
                      acted = false;
                      kill(getpid(), sig);
                      if (!loop_until(acted, 5000)) _exit(4);
                  }
              }),
              0);
}

TEST(TerminationSignals, ASignalBeforeTheActionIsActedOnOnceTheActionIsThere) {
    EXPECT_EQ(run_in_child([] {
                  if (!TerminationSignals::install()) _exit(2);
                  kill(getpid(), SIGTERM);
                  // The loop sees the signal with no action yet.
                  bool never = false;
                  loop_until(never, 200);
                  acted = false;
                  TerminationSignals::act_on(count_acted);
                  if (!loop_until(acted, 5000)) _exit(4);
                  // Acted on: the fallback stays away.
                  for (unsigned i = 0; i < 10 * (TerminationSignals::grace_seconds + 2); ++i) usleep(100 * 1000);
              }),
              0);
}

TEST(TerminationSignals, ASignalStartedIgnoredStaysIgnored) {
    EXPECT_EQ(run_in_child([] {
                  signal(SIGHUP, SIG_IGN);
                  if (!TerminationSignals::install()) _exit(2);
                  TerminationSignals::act_on(count_acted);
                  kill(getpid(), SIGHUP);
                  if (loop_until(acted, 200)) _exit(3);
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
            TerminationSignals::act_on(count_acted);
            kill(getpid(), current);
            // The loop is stuck: it never runs the signal's source.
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
        TerminationSignals::act_on(count_acted);
        kill(getpid(), SIGTERM);
        if (!loop_until(acted, 5000)) _exit(4);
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
