#include "src/sidecar/readiness_wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "src/common/unique_fd.h"
#include "src/sidecar/listener_owner.h"
#include "src/sidecar/port_file.h"

namespace nimbel::sidecar {
namespace {

using Clock = std::chrono::steady_clock;

enum class Wake { time_up, interrupted, port_file_written, probe };

using Poll = std::function<int(pollfd*, std::size_t, int)>;

int poll_with(const Poll& poll, pollfd* fds, std::size_t count, int timeout_ms) {
    if (poll && timeout_ms > 0) return poll(fds, count, timeout_ms);
    return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}

// Waits until `until` for `interrupt_fd` to become readable (or hang up),
// for the watch to see the port file written, or for `probe_fd` to become
// readable. A descriptor that turns out unusable is dropped and the rest of
// the time is waited without it.
Wake wait_until(Clock::time_point until, int& interrupt_fd, PortFileWatch* watch, int& probe_fd, const Poll& poll) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        const int timeout_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        pollfd p[3] = {{interrupt_fd, POLLIN, 0},
                       {watch != nullptr ? watch->fd() : -1, POLLIN, 0},
                       {probe_fd, POLLIN, 0}};
        if (p[0].fd < 0 && p[1].fd < 0 && p[2].fd < 0) {
            if (timeout_ms > 0) poll_with(poll, nullptr, 0, timeout_ms);
            if (Clock::now() >= until) return Wake::time_up;
            continue;
        }
        const int r = poll_with(poll, p, 3, timeout_ms);
        if (r == 0) return Wake::time_up;
        if (r < 0) {
            if (errno == EINTR) continue;
            interrupt_fd = -1;
            probe_fd = -1;
            if (watch != nullptr) *watch = PortFileWatch();
            continue;
        }
        if ((p[0].revents & POLLNVAL) != 0) {
            interrupt_fd = -1;
            continue;
        }
        if (p[0].revents != 0) return Wake::interrupted;
        if ((p[2].revents & POLLNVAL) != 0) {
            probe_fd = -1;
            continue;
        }
        if (p[2].revents != 0) return Wake::probe;
        if (p[1].revents != 0) {
            const bool touched = watch->drain();
            // No more events will come: the rest is waited without it.
            if (watch->ended()) *watch = PortFileWatch();
            if (touched) return Wake::port_file_written;
        }
    }
}

ReadinessResult only(ReadinessResult::Outcome outcome, std::uint16_t port = 0) {
    ReadinessResult result;
    result.outcome = outcome;
    result.port = port;
    return result;
}

ReadinessResult timed_out(const ServerPortProbe& probe) {
    ReadinessResult result;
    result.outcome = ReadinessResult::Outcome::timed_out;
    result.port_read = probe.port_read();
    result.refusal = probe.refusal();
    return result;
}

bool interrupted_now(int& interrupt_fd, const Poll& poll) {
    if (interrupt_fd < 0) return false;
    int no_probe = -1;
    return wait_until(Clock::now(), interrupt_fd, nullptr, no_probe, poll) == Wake::interrupted;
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

LoopbackConnect::LoopbackConnect(std::uint16_t port) {
    if (port == 0) return;
    fd_ = nimbel::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        state_ = State::accepted;
        fd_.reset();
    } else if (errno == EINPROGRESS || errno == EINTR) {
        // A non-blocking connect interrupted by a signal goes on as well.
        state_ = State::pending;
    } else {
        fd_.reset();
    }
}

LoopbackConnect::State LoopbackConnect::update() {
    if (state_ != State::pending) return state_;
    pollfd p{fd_.get(), POLLOUT, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return state_;
    int error = 0;
    socklen_t length = sizeof error;
    const bool ok = r > 0 && ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
                    (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    state_ = ok ? State::accepted : State::refused;
    fd_.reset();
    return state_;
}

bool local_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout) {
    LoopbackConnect connect(port);
    const auto until = Clock::now() + timeout;
    while (connect.state() == LoopbackConnect::State::pending) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{connect.fd(), POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
        connect.update();
    }
    return connect.state() == LoopbackConnect::State::accepted;
}

ServerPortProbe::ServerPortProbe(std::filesystem::path port_file)
    : port_file_(std::move(port_file)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

ServerPortProbe::Outcome ServerPortProbe::begin(pid_t group) {
    abandon();
    group_ = group;
    const auto port = read_port_file(port_file_);
    port_read_ = port.value_or(0);
    refusal_.clear();
    if (!port) return Outcome::not_ready;
    // Only the server's own listener: nobody else learns that we look, and
    // another account's socket on the port is never taken for the server.
    if (const ListenerCheck check = check_port_listener(*port, group, ::geteuid());
        check.kind != ListenerCheck::Kind::held) {
        refusal_ = listener_refusal(check, *port);
        return Outcome::not_ready;
    }
    trying_ = *port;
    connect_.emplace(*port);
    if (connect_->state() == LoopbackConnect::State::pending) {
        epoll_event event{};
        event.events = EPOLLOUT;
        if (!epoll_ || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connect_->fd(), &event) != 0) {
            connect_.reset();
            return Outcome::not_ready;
        }
    }
    return settle();
}

ServerPortProbe::Outcome ServerPortProbe::resume() {
    if (!connect_) return Outcome::not_ready;
    connect_->update();
    return settle();
}

ServerPortProbe::Outcome ServerPortProbe::settle() {
    const LoopbackConnect::State state = connect_->state();
    if (state == LoopbackConnect::State::pending) return Outcome::pending;
    connect_.reset();  // closed: the epoll set forgets it
    if (state != LoopbackConnect::State::accepted) {
        refusal_ = "connection refused";
        return Outcome::not_ready;
    }
    // Still the server's socket once connected: whoever answered was it.
    if (const ListenerCheck check = check_port_listener(trying_, group_, ::geteuid());
        check.kind != ListenerCheck::Kind::held) {
        refusal_ = listener_refusal(check, trying_);
        return Outcome::not_ready;
    }
    port_ = trying_;
    return Outcome::ready;
}

void ServerPortProbe::abandon() {
    if (!connect_) return;
    refusal_ = "no answer to the connection in time";
    if (connect_->state() == LoopbackConnect::State::pending) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connect_->fd(), nullptr);
    }
    connect_.reset();
}

namespace {

std::string refusal_line(std::uint16_t port_read, const std::string& refusal, const std::filesystem::path& port_file) {
    if (port_read == 0) return "[sidecar] no port was read from " + port_file.string();
    const std::string head = "[sidecar] port " + std::to_string(port_read) + " read from " + port_file.string();
    if (refusal.empty()) return head + " was never tried";
    return head + " was refused: " + refusal;
}

}  // namespace

std::string readiness_refusal_line(const ReadinessResult& result, const std::filesystem::path& port_file) {
    return refusal_line(result.port_read, result.refusal, port_file);
}

std::string ServerPortProbe::refusal_line() const { return sidecar::refusal_line(port_read_, refusal_, port_file_); }

ReadinessResult wait_for_server_port(const std::filesystem::path& port_file, pid_t server_group,
                                     const ReadinessOptions& options) {
    // Watching first, so that a write between the first attempt and the
    // watch's start is not missed.
    std::optional<PortFileWatch> watch;
    if (options.watch_directory) watch.emplace(port_file);
    ServerPortProbe probe(port_file);
    const auto deadline = Clock::now() + options.deadline;
    int interrupt_fd = options.interrupt_fd;
    if (interrupted_now(interrupt_fd, options.poll)) return only(ReadinessResult::Outcome::interrupted);
    Clock::time_point next_attempt;
    bool periodic = true;
    int probe_fd = probe.fd();
    for (;;) {
        if (Clock::now() >= deadline) return timed_out(probe);
        ServerPortProbe::Outcome outcome = probe.begin(server_group);
        if (outcome == ServerPortProbe::Outcome::pending) {
            // The connection is waited for with the interrupt: a listener
            // that never accepts holds up neither the deadline nor a quit.
            const auto given_up_at = std::min(Clock::now() + options.connect_timeout, deadline);
            while (outcome == ServerPortProbe::Outcome::pending) {
                switch (wait_until(given_up_at, interrupt_fd, nullptr, probe_fd, options.poll)) {
                    case Wake::interrupted: return only(ReadinessResult::Outcome::interrupted);
                    case Wake::probe: outcome = probe.resume(); break;
                    case Wake::time_up:
                    case Wake::port_file_written:
                        probe.abandon();
                        outcome = ServerPortProbe::Outcome::not_ready;
                        break;
                }
            }
        }
        if (outcome == ServerPortProbe::Outcome::ready) return only(ReadinessResult::Outcome::ready, probe.port());
        // The pause follows the periodic attempts only: an attempt made
        // because the file was written leaves the next periodic one where it was.
        if (periodic) next_attempt = Clock::now() + options.interval;
        int no_probe = -1;
        switch (wait_until(next_attempt, interrupt_fd, watch ? &*watch : nullptr, no_probe, options.poll)) {
            case Wake::interrupted: return only(ReadinessResult::Outcome::interrupted);
            case Wake::time_up:
            case Wake::probe: periodic = true; break;
            case Wake::port_file_written: periodic = false; break;
        }
        if (interrupted_now(interrupt_fd, options.poll)) return only(ReadinessResult::Outcome::interrupted);
    }
}

}  // namespace nimbel::sidecar
