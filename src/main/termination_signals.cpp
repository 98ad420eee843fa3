#include "src/main/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace nimbel::shell {

namespace {

// Written only before the handlers exist, read by them afterwards.
int pipe_fds[2] = {-1, -1};

extern "C" void on_termination_signal(int) {
    const int saved = errno;
    const char byte = 1;
    // Non-blocking: a full pipe already says what this write would.
    [[maybe_unused]] const ssize_t n = write(pipe_fds[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool TerminationSignals::install() {
    if (pipe_fds[0] >= 0) return true;
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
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
    char buffer[64];
    while (read(pipe_fds[0], buffer, sizeof buffer) > 0) {
    }
}

}  // namespace nimbel::shell
