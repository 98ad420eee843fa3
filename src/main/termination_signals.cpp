#include "src/main/termination_signals.h"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace nimbel::shell {

namespace {

// GLib's own handlers, as g_unix_signal_add installed them; written only
// before the shell's handlers exist, read by them afterwards.
struct sigaction glib_handlers[NSIG];

// The signal the fallback ends the process with.
volatile sig_atomic_t pending_signal = 0;

// Main loop only.
std::function<void()> signal_action;
bool signal_waiting = false;

extern "C" void on_termination_signal(int sig, siginfo_t* info, void* context) {
    const int saved = errno;
    // Should the loop be stuck, the process still ends: the loop's action
    // disarms this.
    if (pending_signal == 0) {
        pending_signal = sig;
        alarm(TerminationSignals::grace_seconds);
    }
    const struct sigaction& glib = glib_handlers[sig];
    if ((glib.sa_flags & SA_SIGINFO) != 0) {
        if (glib.sa_sigaction != nullptr) glib.sa_sigaction(sig, info, context);
    } else if (glib.sa_handler != SIG_DFL && glib.sa_handler != SIG_IGN && glib.sa_handler != nullptr) {
        glib.sa_handler(sig);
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

void acted_on() {
    // No fallback: a signal from now on arms it again.
    alarm(0);
    pending_signal = 0;
}

gboolean on_signal_source(gpointer) {
    acted_on();
    if (signal_action) {
        signal_action();
    } else {
        signal_waiting = true;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

bool TerminationSignals::install() {
    static bool installed = false;
    if (installed) return true;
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
        g_unix_signal_add(sig, on_signal_source, nullptr);
        // GLib's handler only wakes its loop: the fallback goes in front.
        if (sigaction(sig, nullptr, &glib_handlers[sig]) != 0) return false;
        struct sigaction action = glib_handlers[sig];
        action.sa_sigaction = on_termination_signal;
        action.sa_flags |= SA_SIGINFO;
        if (sigaction(sig, &action, nullptr) != 0) return false;
    }
    installed = true;
    return true;
}

void TerminationSignals::act_on(std::function<void()> action) {
    signal_action = std::move(action);
    if (!signal_waiting) return;
    signal_waiting = false;
    g_idle_add(
        [](gpointer) -> gboolean {
            if (signal_action) signal_action();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

}  // namespace nimbel::shell
