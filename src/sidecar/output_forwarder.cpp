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

#include "src/common/fd_io.h"
#include "src/sidecar/line_splitter.h"

namespace nimbel::sidecar {
namespace {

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
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        pollfd fds[2] = {{source, POLLIN, 0}, {writer_exit.get(), POLLIN, 0}};
        const int n = ::poll(fds, writer_exit ? 2 : 1, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return true;  // let read() tell
        if (fds[0].revents != 0) return true;
        if (writer_exit && fds[1].revents != 0) {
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
