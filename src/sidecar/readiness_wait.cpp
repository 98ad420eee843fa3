#include "src/sidecar/readiness_wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "src/common/unicode_text.h"
#include "src/common/unique_fd.h"
#include "src/sidecar/listener_owner.h"

namespace nimbel::sidecar {

std::optional<std::uint16_t> parse_port_text(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    std::string_view text = trim_unicode_white_space(bytes);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Digits only: from_chars takes no sign or space for an unsigned type.
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file) {
    // Non-blocking: something other than a file at that name (a FIFO) must
    // not stall the wait past its deadline.
    nimbel::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    // Only a regular file: a device (a link to /dev/zero) never ends.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // One byte more than the bound tells a longer file apart.
    char buffer[port_file_max_bytes + 1];
    std::size_t size = 0;
    while (size < sizeof buffer) {
        const ssize_t n = ::read(fd.get(), buffer + size, sizeof buffer - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    if (size > port_file_max_bytes) return std::nullopt;
    return parse_port_text(std::string_view(buffer, size));
}

PortFileWatch::PortFileWatch(const std::filesystem::path& port_file) : name_(port_file.filename().string()) {
    fd_ = nimbel::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_) return;
    std::filesystem::path directory = port_file.parent_path();
    if (directory.empty()) directory = ".";
    // The directory is watched, not the file: the file may not exist yet, and one renamed into
    // place would be a different inode. IN_MOVED_TO covers such a rename. On failure the watch is
    // left without a descriptor.
    if (::inotify_add_watch(fd_.get(), directory.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE) < 0) {
        fd_.reset();
    }
}

// Reads until the queue is empty, since leftover events would keep the descriptor readable and
// wake the next poll at once.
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
            // The kernel has discarded events, and one for the port file may have been among them;
            // a needless attempt is cheaper than a missed write.
            if ((event->mask & IN_Q_OVERFLOW) != 0) touched = true;
            // The kernel sends this when the watch is gone, for instance because the directory was
            // deleted.
            if ((event->mask & IN_IGNORED) != 0) ended_ = true;
            if (event->len > 0 && name_ == event->name) touched = true;
            // Records vary in length: the name's padded size follows the fixed part, so with a
            // 16-byte header and a len of 16 the next one starts 32 bytes on.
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
        // Being accepted is all that is asked; no data is exchanged, so the socket is closed at
        // once.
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
    // Still connecting: the socket is kept and the caller asks again later.
    if (r == 0) return state_;
    int error = 0;
    socklen_t length = sizeof error;
    // A failed connect makes the socket writable as well, so the outcome has to come from
    // SO_ERROR.
    const bool ok = r > 0 && ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
                    (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    state_ = ok ? State::accepted : State::refused;
    fd_.reset();
    return state_;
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

std::string ServerPortProbe::refusal_line() const {
    if (port_read_ == 0) return "[sidecar] no port was read from " + port_file_.string();
    const std::string head = "[sidecar] port " + std::to_string(port_read_) + " read from " + port_file_.string();
    if (refusal_.empty()) return head + " was never tried";
    return head + " was refused: " + refusal_;
}

}  // namespace nimbel::sidecar
