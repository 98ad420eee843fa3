#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace nimbel::sidecar {

// The running server's address as the shell uses it: the port it answered on,
// none while it is down or not ready yet. Every change (a new port, or the
// server gone) takes a new generation.
struct ServerEndpoint {
    std::uint64_t generation = 0;
    std::optional<std::uint16_t> port;
};

// The stop signal background threads watch: set once when the local server
// begins to be stopped, never cleared.
class ShutdownSignal {
public:
    virtual ~ShutdownSignal() = default;
    virtual bool is_shutting_down() const = 0;
    // Blocks until the signal is set or `timeout` has passed; returns the
    // signal as it is then (true: stop, false: the time-out elapsed).
    virtual bool wait_or_stop(std::chrono::nanoseconds timeout) = 0;

    // Where the server answers now. A signal that knows of no server says
    // generation 0, no port.
    virtual ServerEndpoint server_endpoint() const { return {}; }
    // Like wait_or_stop, but also ends once the endpoint's generation is no
    // longer `seen_generation`.
    virtual bool wait_for_change_or_stop(std::chrono::nanoseconds timeout, std::uint64_t seen_generation) {
        (void)seen_generation;
        return wait_or_stop(timeout);
    }

    // True while the server's own listener, and nobody else's, takes
    // connections to 127.0.0.1:`port`: asked before every request to it.
    // A signal that knows of no server has nothing to check against: true.
    virtual bool holds_port(std::uint16_t port) {
        (void)port;
        return true;
    }
    // The endpoint of generation `seen_generation` turned out not to be the
    // server's (holds_port said no): it is the server's loss. Nothing when
    // the endpoint has changed since.
    virtual void endpoint_lost(std::uint64_t seen_generation) { (void)seen_generation; }
};

}  // namespace nimbel::sidecar
