#include "src/sidecar/output_forwarder.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <algorithm>

#include "src/common/fd_io.h"
#include "src/common/unicode_text.h"

namespace nimbel::sidecar {
namespace {

bool is_continuation_byte(char c) noexcept {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where to cut `data` so that the first piece holds at most `max` bytes.
std::size_t cut_point(std::string_view data, std::size_t max) noexcept {
    for (std::size_t back = 0; back <= 3 && back < max; ++back) {
        if (!is_continuation_byte(data[max - back])) return max - back;
    }
    return max;
}

// Hands out pieces of `line` of at most `max` bytes while more than `over`
// bytes are left; returns what is left.
std::string_view cut_pieces(std::vector<std::string>& out, std::string_view line, std::size_t max, std::size_t over) {
    while (line.size() > over) {
        const std::size_t cut = cut_point(line, max);
        out.emplace_back(line.substr(0, cut));
        line.remove_prefix(cut);
    }
    return line;
}

bool blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// `line` cut to at most max_line_bytes, "…" included, at a character's
// start (the relayed text is well-formed UTF-8).
std::string bounded(std::string_view line) {
    if (line.size() <= RecentLines::max_line_bytes) return std::string(line);
    static constexpr std::string_view ellipsis = "…";
    std::size_t end = RecentLines::max_line_bytes - ellipsis.size();
    while (end > 0 && is_continuation_byte(line[end])) --end;
    std::string out(line.substr(0, end));
    out += ellipsis;
    return out;
}

void emit(int target_fd, const std::vector<std::string>& lines, RecentLines* recent) {
    for (const auto& line : lines) {
        const std::string out = relayed_line(line);
        (void)write_all(target_fd, out);
        if (recent != nullptr) {
            recent->add(std::string_view(out).substr(server_line_prefix.size(),
                                                     out.size() - server_line_prefix.size() - 1));
        }
    }
}

}  // namespace

LineSplitter::LineSplitter(std::size_t max_line_bytes)
    : max_line_bytes_(max_line_bytes < 4 ? 4 : max_line_bytes) {}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::vector<std::string> out;
    std::string_view rest(pending_);
    for (;;) {
        const auto newline = rest.find('\n');
        if (newline == std::string_view::npos) break;
        std::string_view line = rest.substr(0, newline);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(cut_pieces(out, line, max_line_bytes_, max_line_bytes_));
        rest.remove_prefix(newline + 1);
    }
    // No terminator in `rest`. Hand out pieces of an overlong line, but always
    // keep more than one byte back: a "\r" at the end may belong to a "\r\n".
    rest = cut_pieces(out, rest, max_line_bytes_, max_line_bytes_ + 1);
    pending_.erase(0, pending_.size() - rest.size());
    return out;
}

std::vector<std::string> LineSplitter::finish() {
    std::vector<std::string> out;
    if (!pending_.empty()) out.emplace_back(cut_pieces(out, pending_, max_line_bytes_, max_line_bytes_));
    pending_.clear();
    return out;
}

void RecentLines::add(std::string_view line) {
    if (blank(line)) return;
    std::string kept = bounded(line);
    std::lock_guard lock(mutex_);
    if (lines_.size() == max_lines) lines_.pop_front();
    lines_.push_back(std::move(kept));
}

void RecentLines::finish() noexcept {
    try {
        std::lock_guard lock(mutex_);
        finished_ = true;
    } catch (...) {
        // A lock that cannot be taken: the reader's wait runs out instead.
        return;
    }
    finished_cv_.notify_all();
}

bool RecentLines::wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return finished_cv_.wait_for(lock, limit, [this] { return finished_; });
}

std::vector<std::string> RecentLines::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

std::string relayed_line(std::string_view line) {
    std::string out(server_line_prefix);
    out += neutralize_steering_characters(line, SteeringReplacement::visible_escape);
    out += '\n';
    return out;
}

namespace {

// Waits until `source` has something (or its end) to read; once `writer_exit`
// is readable, only until `drain_until`. False when the relay is to end.
bool wait_for_input(int source, UniqueFd& writer_exit,
                    std::optional<std::chrono::steady_clock::time_point>& drain_until) {
    for (;;) {
        int timeout = -1;
        if (drain_until) {
            const auto left = *drain_until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return false;
            // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on a zero timeout.
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        pollfd fds[2] = {{source, POLLIN, 0}, {writer_exit.get(), POLLIN, 0}};
        const int n = ::poll(fds, writer_exit ? 2 : 1, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return true;  // let read() tell
        if (fds[0].revents != 0) return true;
        if (writer_exit && fds[1].revents != 0) {
            // A pidfd stays readable after the exit: polled again, it would wake every pass and
            // keep pushing the end of the drain back.
            writer_exit.reset();
            drain_until = std::chrono::steady_clock::now() + drain_time;
        }
    }
}

}  // namespace

void forward_lines(UniqueFd source, int target_fd, UniqueFd writer_exit,
                   std::shared_ptr<RecentLines> recent) noexcept {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

    LineSplitter splitter;
    std::string buffer(16 * 1024, '\0');
    std::optional<std::chrono::steady_clock::time_point> drain_until;
    for (;;) {
        if (writer_exit || drain_until) {
            if (!wait_for_input(source.get(), writer_exit, drain_until)) break;
        }
        const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        try {
            emit(target_fd, splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))), recent.get());
        } catch (...) {
            // Out of memory while relaying: drop what is held and keep
            // draining the pipe so the server never stalls on it.
            splitter = LineSplitter();
        }
    }
    try {
        emit(target_fd, splitter.finish(), recent.get());
    } catch (...) {
    }
    if (recent) recent->finish();
}

Status start_forwarding_thread(UniqueFd source, int target_fd, UniqueFd writer_exit,
                               std::shared_ptr<RecentLines> recent) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    Status status = Status::ok();
    try {
        std::thread([fd = std::move(source), target_fd, exit_fd = std::move(writer_exit),
                     recent = std::move(recent)]() mutable noexcept {
            forward_lines(std::move(fd), target_fd, std::move(exit_fd), std::move(recent));
        }).detach();
    } catch (const std::system_error& e) {
        status = Status::fail(e.code().message());
    } catch (const std::exception& e) {
        status = Status::fail(e.what());
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return status;
}

}  // namespace nimbel::sidecar
