#pragma once

#include <functional>

namespace nimbel::shell {

// SIGTERM, SIGINT and SIGHUP (a desktop logout sends these) become GLib
// signal sources on the default main context (g_unix_signal_add), so the
// shell runs its orderly quit from its own loop instead of dying with its
// server still running. A signal the loop has not acted on within
// grace_seconds ends the process from the signal's side, with one line on
// standard error: a stuck start still ends, and the server's reaper, whose
// lifeline ends with the process, stops the server and removes its files.
class TerminationSignals {
public:
    static constexpr unsigned grace_seconds = 5;

    // Adds the sources (a signal already ignored stays ignored) and puts a
    // small handler in front of GLib's that arms the fallback; call once,
    // before any thread starts. Returns false (with errno set) when a
    // handler cannot be set up.
    static bool install();

    // From now on the loop runs `action` for each signal, the fallback
    // disarmed first; a signal that came before runs it once, from the
    // loop, right after this call's caller returns to it.
    static void act_on(std::function<void()> action);
};

}  // namespace nimbel::shell
