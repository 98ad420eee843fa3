#pragma once

namespace nimbel::shell {

// SIGTERM, SIGINT and SIGHUP (a desktop logout sends these) are turned into a
// readable byte on a pipe, so the shell can run its orderly quit from its own
// loop instead of dying with its server still running. A signal the loop has
// not acted on (drain()) within grace_seconds ends the process from the
// signal's side, with one line on standard error: a stuck start still ends,
// and the server's reaper, whose lifeline ends with the process, stops the
// server and removes its files.
class TerminationSignals {
public:
    static constexpr unsigned grace_seconds = 5;

    // Installs the handlers (a signal already ignored stays ignored); call
    // once, before any thread starts. Returns
    // false (with errno set) when the pipe or a handler cannot be set up.
    static bool install();
    // Read end of the pipe; readable once a signal arrived. -1 before install.
    static int fd() noexcept;
    // Empties the pipe, so the next signal makes it readable again: the
    // signals so far are acted on.
    static void drain() noexcept;
};

}  // namespace nimbel::shell
