#pragma once

// The kernel's listening TCP sockets on a port, asked for through its socket
// diagnostics (a SOCK_DIAG_BY_FAMILY dump over NETLINK_SOCK_DIAG, TCP sockets
// in the listening state only). The request is built and the answer read in
// plain code, so that both can be tried on fixture bytes; the socket itself
// is `sock_diag_exchange`'s (listener_owner.h).

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/sidecar/listener_owner.h"

namespace nimbel::sidecar {

// The request for a dump of `family`'s (AF_INET or AF_INET6) TCP sockets
// that listen on `port`, numbered `sequence`.
std::vector<std::byte> listener_dump_request(sa_family_t family, std::uint16_t port, std::uint32_t sequence);

// Reads the kernel's answer to one dump request, datagram by datagram, and
// keeps the listeners in it that a connection to 127.0.0.1:`port` may reach
// (the rule of `reaches_ipv4_loopback`), in the order given.
class ListenerDumpReply {
public:
    enum class State {
        reading,    // more datagrams to come
        done,       // the whole dump has been read
        refused,    // the kernel answered with an error (see `error`)
        malformed,  // something that is no such answer: truncated, unknown, interrupted
    };

    ListenerDumpReply(std::uint16_t port, std::uint32_t sequence) : port_(port), sequence_(sequence) {}

    // Reads the messages of one datagram. Messages of another sequence are
    // passed over; once the state is no longer `reading` nothing more is read.
    State take(std::span<const std::byte> datagram);

    State state() const noexcept { return state_; }
    // The errno value of a refusal; 0 otherwise (or when the kernel named none).
    int error() const noexcept { return error_; }
    const std::vector<TcpListener>& listeners() const noexcept { return listeners_; }

private:
    State end(State state, int error = 0);

    std::uint16_t port_;
    std::uint32_t sequence_;
    State state_ = State::reading;
    int error_ = 0;
    std::vector<TcpListener> listeners_;
};

// The listeners on `port` of both families, each family's dump done through
// `exchange`; none when an exchange fails or a dump does not end `done`.
std::optional<std::vector<TcpListener>> dumped_loopback_listeners(std::uint16_t port,
                                                                  const DiagExchange& exchange = sock_diag_exchange);

}  // namespace nimbel::sidecar
