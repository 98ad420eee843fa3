#pragma once

// Netlink messages as the kernel's socket diagnostics send them, built byte
// by byte for the tests, and a stand-in exchange that answers requests with
// them.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

#include "src/sidecar/listener_owner_netlink.h"

namespace nimbel::sidecar::testing {

using Bytes = std::vector<std::byte>;

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One message: its header, then `payload`, padded to the netlink alignment
// unless `pad` is false.
inline Bytes netlink_message(std::uint16_t type, std::uint32_t sequence, std::span<const std::byte> payload,
                             std::uint16_t flags = NLM_F_MULTI, bool pad = true) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(payload.size()));
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = sequence;
    header.nlmsg_pid = 4242;
    Bytes bytes(pad ? NLMSG_ALIGN(header.nlmsg_len) : header.nlmsg_len);
    std::memcpy(bytes.data(), &header, sizeof header);
    if (!payload.empty()) std::memcpy(bytes.data() + NLMSG_HDRLEN, payload.data(), payload.size());
    return bytes;
}

template <typename T>
Bytes netlink_message_of(std::uint16_t type, std::uint32_t sequence, const T& payload,
                         std::uint16_t flags = NLM_F_MULTI) {
    return netlink_message(type, sequence, std::as_bytes(std::span(&payload, 1)), flags);
}

// A socket of the dump. `address` is in network order: 4 bytes for AF_INET.
struct DiagSocket {
    std::uint8_t family = AF_INET;
    std::array<unsigned char, 16> address{127, 0, 0, 1};
    std::uint16_t port = 8080;
    std::uint32_t inode = 500;
    std::uint32_t uid = 1000;
    std::uint8_t state = TCP_LISTEN;
};

inline Bytes socket_message(const DiagSocket& socket, std::uint32_t sequence = 7) {
    inet_diag_msg message{};
    message.idiag_family = socket.family;
    message.idiag_state = socket.state;
    message.id.idiag_sport = htons(socket.port);
    std::memcpy(message.id.idiag_src, socket.address.data(), sizeof message.id.idiag_src);
    message.id.idiag_cookie[0] = 0x12345678;
    message.idiag_uid = socket.uid;
    message.idiag_inode = socket.inode;
    return netlink_message_of(SOCK_DIAG_BY_FAMILY, sequence, message);
}

inline Bytes done_message(int result = 0, std::uint32_t sequence = 7) {
    return netlink_message_of(NLMSG_DONE, sequence, result);
}

// The kernel's refusal: the negated errno value, then the request's header.
inline Bytes error_message(int error, std::uint32_t sequence = 7) {
    nlmsgerr message{};
    message.error = -error;
    message.msg.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.msg.nlmsg_seq = sequence;
    return netlink_message_of(NLMSG_ERROR, sequence, message, 0);
}

// The family and sequence number of a dump request.
struct DumpRequest {
    std::uint8_t family = 0;
    std::uint32_t sequence = 0;
};

inline DumpRequest read_dump_request(std::span<const std::byte> request) {
    DumpRequest read;
    if (request.size() < NLMSG_LENGTH(sizeof(inet_diag_req_v2))) return read;
    nlmsghdr header;
    std::memcpy(&header, request.data(), sizeof header);
    inet_diag_req_v2 body;
    std::memcpy(&body, request.data() + NLMSG_HDRLEN, sizeof body);
    read.family = body.sdiag_family;
    read.sequence = header.nlmsg_seq;
    return read;
}

// An exchange that answers each request with the datagrams `answer` gives
// for its family and sequence number; empty: the exchange fails.
inline DiagExchange scripted_exchange(std::function<std::vector<Bytes>(std::uint8_t family, std::uint32_t sequence)> answer) {
    return [answer = std::move(answer)](std::span<const std::byte> request, ListenerDumpReply& reply) {
        const DumpRequest read = read_dump_request(request);
        const std::vector<Bytes> datagrams = answer(read.family, read.sequence);
        if (datagrams.empty()) return false;
        for (const Bytes& datagram : datagrams) {
            if (reply.state() != ListenerDumpReply::State::reading) break;
            reply.take(datagram);
        }
        return true;
    };
}

}  // namespace nimbel::sidecar::testing
