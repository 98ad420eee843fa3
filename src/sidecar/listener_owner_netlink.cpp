#include "src/sidecar/listener_owner_netlink.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/common/unique_fd.h"

namespace nimbel::sidecar {
namespace {

template <typename T>
T read_as(std::span<const std::byte> bytes) {
    // Copying avoids reading a struct through a pointer that may not be aligned for it. The caller
    // must have checked that enough bytes are there.
    T value;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

}  // namespace

std::vector<std::byte> listener_dump_request(sa_family_t family, std::uint16_t port, std::uint32_t sequence) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    // Holds only if no padding lies between header and request, since the kernel looks for the
    // request at a fixed offset.
    static_assert(sizeof message == NLMSG_LENGTH(sizeof(inet_diag_req_v2)));
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // The field is a mask with one bit per state number: TCP_LISTEN is 10, so this is 0x400.
    message.request.idiag_states = 1u << TCP_LISTEN;
    // The kernel passes over listeners on other ports itself; the answer is
    // still checked port by port.
    message.request.id.idiag_sport = htons(port);
    std::vector<std::byte> bytes(sizeof message);
    std::memcpy(bytes.data(), &message, sizeof message);
    return bytes;
}

ListenerDumpReply::State ListenerDumpReply::end(State state, int error) {
    state_ = state;
    error_ = error;
    return state_;
}

ListenerDumpReply::State ListenerDumpReply::take(std::span<const std::byte> datagram) {
    // An end state is final: later datagrams can neither add listeners nor turn a refusal into
    // success.
    if (state_ != State::reading) return state_;
    if (datagram.empty()) return end(State::malformed);
    while (!datagram.empty()) {
        if (datagram.size() < sizeof(nlmsghdr)) return end(State::malformed);
        const auto header = read_as<nlmsghdr>(datagram);
        // A length below the header's own would make the subtraction below wrap, and a length of 0
        // would never advance the loop.
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size()) return end(State::malformed);
        const std::span<const std::byte> payload = datagram.subspan(sizeof header, header.nlmsg_len - sizeof header);
        // Messages start at multiples of four, so one of 21 bytes is followed by the next at 24.
        // The last may come without its padding, hence the min. Advancing here lets each continue
        // below go straight to the next message.
        datagram = datagram.subspan(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size()));
        if (header.nlmsg_seq != sequence_) continue;  // not the answer to this request
        // A dump that the kernel could not keep consistent while it ran.
        if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) return end(State::malformed);
        switch (header.nlmsg_type) {
        case NLMSG_NOOP:
            continue;
        case NLMSG_DONE: {
            // It carries the dump's own result, which an error may end.
            if (payload.size() >= sizeof(int)) {
                const int result = read_as<int>(payload);
                if (result < 0) return end(State::refused, -result);
            }
            return end(State::done);
        }
        case NLMSG_ERROR: {
            if (payload.size() < sizeof(int)) return end(State::malformed);
            const int result = read_as<int>(payload);
            // An error code of 0 is a plain acknowledgement. It carries no dump, so it ends as
            // refused too, with error 0.
            return end(State::refused, result < 0 ? -result : 0);
        }
        case SOCK_DIAG_BY_FAMILY: {
            if (payload.size() < sizeof(inet_diag_msg)) return end(State::malformed);
            const auto socket = read_as<inet_diag_msg>(payload);
            if (socket.idiag_state != TCP_LISTEN || ntohs(socket.id.idiag_sport) != port_) continue;
            unsigned char address[16];
            std::memcpy(address, socket.id.idiag_src, sizeof address);
            // The address field has room for 16 bytes; an IPv4 address fills just the first four,
            // and the full length would match no IPv4 pattern.
            const std::size_t length = socket.idiag_family == AF_INET ? 4 : 16;
            if (!reaches_ipv4_loopback(socket.idiag_family, std::span(address, length))) continue;
            listeners_.push_back(TcpListener{socket.idiag_inode, socket.idiag_uid});
            continue;
        }
        default:
            return end(State::malformed);
        }
    }
    return state_;
}

bool sock_diag_exchange(std::span<const std::byte> request, ListenerDumpReply& reply) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    if (!fd) return false;
    // Connected to the kernel, the socket takes in no other sender's datagrams.
    sockaddr_nl kernel{};
    // The port id stays 0 from the initialiser, which is the kernel's own address.
    kernel.nl_family = AF_NETLINK;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != 0) return false;
    ssize_t sent;
    do {
        sent = ::send(fd.get(), request.data(), request.size(), 0);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 || static_cast<std::size_t>(sent) != request.size()) return false;
    // The kernel fills each datagram of a dump before the call that sends the
    // request, or that reads the one before, returns: there is never any
    // waiting for one. A datagram holds at most 32 KiB.
    std::vector<std::byte> buffer(64 * 1024);
    while (reply.state() == ListenerDumpReply::State::reading) {
        iovec part{buffer.data(), buffer.size()};
        // Set up afresh on each pass, because recvmsg writes its results, such as the flags, back
        // into the header.
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(fd.get(), &message, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // A cut datagram is given up whole, since the listeners beyond the cut would be missing
        // unnoticed.
        if (n < 0 || (message.msg_flags & MSG_TRUNC) != 0) return false;
        // An empty datagram makes the reply malformed, so it ends the loop too.
        reply.take(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)));
    }
    // True says only that the reply reached an end state, which may be refused or malformed; the
    // caller has to look at it.
    return true;
}

std::optional<std::vector<TcpListener>> dumped_loopback_listeners(std::uint16_t port, const DiagExchange& exchange) {
    std::vector<TcpListener> listeners;
    std::uint32_t sequence = 0;
    for (const sa_family_t family : {AF_INET, AF_INET6}) {
        // A new reply and number for each family, 1 for IPv4 and 2 for IPv6, so that neither state
        // nor messages carry over.
        ListenerDumpReply reply(port, ++sequence);
        if (!exchange(listener_dump_request(family, port, sequence), reply) ||
            reply.state() != ListenerDumpReply::State::done) {
            // A failure in the second family also drops the first one's listeners: a partial list
            // could hide a socket that takes the connection.
            return std::nullopt;
        }
        listeners.insert(listeners.end(), reply.listeners().begin(), reply.listeners().end());
    }
    return listeners;
}

}  // namespace nimbel::sidecar
