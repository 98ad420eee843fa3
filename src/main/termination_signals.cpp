#include "src/main/termination_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace nimbel::shell {

namespace {

// Written only before the handlers exist, read by them afterwards.
int pipe_fds[2] = {-1, -1};

// The signal the fallback ends the process with.
volatile sig_atomic_t pending_signal = 0;

extern "C" void on_termination_signal(int sig) {
    const int saved = errno;
    const char byte = 1;
    // Non-blocking: a full pipe already says what this write would.
    [[maybe_unused]] const ssize_t n = write(pipe_fds[1], &byte, 1);
    // Should the loop be stuck, the process still ends: drain() stops this.
    if (pending_signal == 0) {
        pending_signal = sig;
        alarm(TerminationSignals::grace_seconds);
    }
    errno = saved;
}

extern "C" void on_grace_over(int) {
    constexpr char line[] = "a termination signal was not acted on within 5 s; ending now\n";
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, line, sizeof line - 1);
    const int sig = pending_signal != 0 ? pending_signal : SIGTERM;
    // Ended by the signal that asked for it, as without the shell's handler.
    signal(sig, SIG_DFL);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, sig);
    pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
    raise(sig);
    _exit(128 + sig);
}

}  // namespace

bool TerminationSignals::install() {
    if (pipe_fds[0] >= 0) return true;
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction grace {};
    grace.sa_handler = on_grace_over;
    sigemptyset(&grace.sa_mask);
    if (sigaction(SIGALRM, &grace, nullptr) != 0) return false;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // A signal the shell was started with ignored (nohup, a background
        // job) stays ignored, as the one who started it asked.
        struct sigaction previous {};
        if (sigaction(sig, nullptr, &previous) != 0) return false;
        if (previous.sa_handler == SIG_IGN) continue;
        if (sigaction(sig, &action, nullptr) != 0) return false;
    }
    return true;
}

int TerminationSignals::fd() noexcept { return pipe_fds[0]; }

void TerminationSignals::drain() noexcept {
    if (pipe_fds[0] < 0) return;
    // Acted on: no fallback. A signal from now on arms it again.
    alarm(0);
    pending_signal = 0;
    char buffer[64];
    while (read(pipe_fds[0], buffer, sizeof buffer) > 0) {
    }
}

}  // namespace nimbel::shell
