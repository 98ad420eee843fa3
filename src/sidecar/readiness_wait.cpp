#include "src/sidecar/readiness_wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "src/sidecar/port_file.h"
#include "src/common/unique_fd.h"

namespace nimbel::sidecar {
namespace {

using Clock = std::chrono::steady_clock;

// A connect interrupted by a signal goes on in the background; wait for its
// outcome.
bool finish_interrupted_connect(int fd) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        const int r = ::poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    return error == 0;
}

// Waits until `until` for `interrupt_fd` to become readable (or hang up);
// true when it did. A descriptor that turns out unusable is dropped and the
// rest of the time is slept plainly.
bool interrupted_before(Clock::time_point until, int& interrupt_fd) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        const int timeout_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        pollfd p{interrupt_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout_ms);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EINTR) continue;
            interrupt_fd = -1;
            if (timeout_ms == 0) return false;
            continue;
        }
        if (p.revents & POLLNVAL) {
            interrupt_fd = -1;
            continue;
        }
        return true;
    }
}

}  // namespace

bool local_port_accepts(std::uint16_t port) {
    if (port == 0) return false;
    nimbel::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno == EINTR) return finish_interrupted_connect(fd.get());
    return false;
}

ReadinessResult wait_for_server_port(const std::filesystem::path& port_file, const ReadinessOptions& options) {
    const auto deadline = Clock::now() + options.deadline;
    int interrupt_fd = options.interrupt_fd;
    for (;;) {
        if (interrupt_fd >= 0 && interrupted_before(Clock::now(), interrupt_fd)) {
            return {ReadinessResult::Outcome::interrupted, 0};
        }
        if (Clock::now() >= deadline) return {ReadinessResult::Outcome::timed_out, 0};
        if (const auto port = read_port_file(port_file); port && local_port_accepts(*port)) {
            return {ReadinessResult::Outcome::ready, *port};
        }
        if (interrupted_before(Clock::now() + options.interval, interrupt_fd)) {
            return {ReadinessResult::Outcome::interrupted, 0};
        }
    }
}

}  // namespace nimbel::sidecar
