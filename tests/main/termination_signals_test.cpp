/*
 * Lets child processes signal themselves and checks that the signals show up as readable data on a
 * descriptor instead of ending the process. A child hands its verdict back as its exit status: 0
 * for success, a small number for the step that failed, and 100 plus the signal number if it was
 * killed, so 115 for SIGTERM.
 */
#include "src/main/termination_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
                      // Looks without waiting: data left by the previous signal would let the next
                      // check pass by itself.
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
                  // Set before install, as nohup does for the program it starts.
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

}  // namespace
}  // namespace nimbel::shell
