#pragma once

#include <chrono>

namespace nimbel::sidecar {

// The stop signal background threads watch: set once when the local server
// begins to be stopped, never cleared.
class ShutdownSignal {
public:
    virtual ~ShutdownSignal() = default;
    virtual bool is_shutting_down() const = 0;
    // Blocks until the signal is set or `timeout` has passed; returns the
    // signal as it is then (true: stop, false: the time-out elapsed).
    virtual bool wait_or_stop(std::chrono::nanoseconds timeout) = 0;
};

}  // namespace nimbel::sidecar
