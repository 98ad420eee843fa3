#include "src/sidecar/readiness_wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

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

enum class Wake { time_up, interrupted, port_file_written };

// Waits until `until` for `interrupt_fd` to become readable (or hang up) or
// for the watch to see the port file written. A descriptor that turns out
// unusable is dropped and the rest of the time is waited without it.
using Poll = std::function<int(pollfd*, std::size_t, int)>;

int poll_with(const Poll& poll, pollfd* fds, std::size_t count, int timeout_ms) {
    if (poll && timeout_ms > 0) return poll(fds, count, timeout_ms);
    return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}

Wake wait_until(Clock::time_point until, int& interrupt_fd, PortFileWatch* watch, const Poll& poll) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        const int timeout_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        pollfd p[2] = {{interrupt_fd, POLLIN, 0}, {watch != nullptr ? watch->fd() : -1, POLLIN, 0}};
        if (p[0].fd < 0 && p[1].fd < 0) {
            if (timeout_ms > 0) poll_with(poll, nullptr, 0, timeout_ms);
            if (Clock::now() >= until) return Wake::time_up;
            continue;
        }
        const int r = poll_with(poll, p, 2, timeout_ms);
        if (r == 0) return Wake::time_up;
        if (r < 0) {
            if (errno == EINTR) continue;
            interrupt_fd = -1;
            if (watch != nullptr) *watch = PortFileWatch();
            continue;
        }
        if ((p[0].revents & POLLNVAL) != 0) {
            interrupt_fd = -1;
            continue;
        }
        if (p[0].revents != 0) return Wake::interrupted;
        if (p[1].revents != 0) {
            const bool touched = watch->drain();
            // No more events will come: the rest is waited without it.
            if (watch->ended()) *watch = PortFileWatch();
            if (touched) return Wake::port_file_written;
        }
    }
}

}  // namespace

PortFileWatch::PortFileWatch(const std::filesystem::path& port_file) : name_(port_file.filename().string()) {
    fd_ = nimbel::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_) return;
    std::filesystem::path directory = port_file.parent_path();
    if (directory.empty()) directory = ".";
    if (::inotify_add_watch(fd_.get(), directory.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE) < 0) {
        fd_.reset();
    }
}

bool PortFileWatch::drain() {
    bool touched = false;
    if (!fd_) return touched;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended_ = true;
            return touched;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_Q_OVERFLOW) != 0) touched = true;
            if ((event->mask & IN_IGNORED) != 0) ended_ = true;
            if (event->len > 0 && name_ == event->name) touched = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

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

std::optional<std::uint16_t> probe_server_port(const std::filesystem::path& port_file) {
    const auto port = read_port_file(port_file);
    if (port && local_port_accepts(*port)) return port;
    return std::nullopt;
}

ReadinessResult wait_for_server_port(const std::filesystem::path& port_file, const ReadinessOptions& options) {
    // Watching first, so that a write between the first attempt and the
    // watch's start is not missed.
    std::optional<PortFileWatch> watch;
    if (options.watch_directory) watch.emplace(port_file);
    const auto deadline = Clock::now() + options.deadline;
    int interrupt_fd = options.interrupt_fd;
    if (interrupt_fd >= 0 && wait_until(Clock::now(), interrupt_fd, nullptr, options.poll) == Wake::interrupted) {
        return {ReadinessResult::Outcome::interrupted, 0};
    }
    Clock::time_point next_attempt;
    bool periodic = true;
    for (;;) {
        if (Clock::now() >= deadline) return {ReadinessResult::Outcome::timed_out, 0};
        if (const auto port = probe_server_port(port_file)) return {ReadinessResult::Outcome::ready, *port};
        // The pause follows the periodic attempts only: an attempt made
        // because the file was written leaves the next periodic one where it was.
        if (periodic) next_attempt = Clock::now() + options.interval;
        switch (wait_until(next_attempt, interrupt_fd, watch ? &*watch : nullptr, options.poll)) {
            case Wake::interrupted: return {ReadinessResult::Outcome::interrupted, 0};
            case Wake::time_up: periodic = true; break;
            case Wake::port_file_written: periodic = false; break;
        }
        if (interrupt_fd >= 0 && wait_until(Clock::now(), interrupt_fd, nullptr, options.poll) == Wake::interrupted) {
            return {ReadinessResult::Outcome::interrupted, 0};
        }
    }
}

}  // namespace nimbel::sidecar
