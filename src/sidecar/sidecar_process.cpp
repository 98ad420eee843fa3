#include "src/sidecar/sidecar_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "src/common/leftovers.h"

namespace nimbel::sidecar {
namespace {

constexpr auto exit_check_interval = std::chrono::milliseconds(50);

// A pidfd for our own unreaped child: it cannot name anything else.
// Close-on-exec, as every pidfd is.
UniqueFd open_pidfd(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
    if (pid > 0) return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
#endif
    return UniqueFd();
}

}  // namespace

SidecarProcess::SidecarProcess(SpawnedChild child) noexcept
    : pid_(child.pid),
      waited_(child.waited > 0 ? child.waited : child.pid),
      pidfd_(open_pidfd(waited_)),
      report_read_(std::move(child.report_read)),
      stdout_read_(std::move(child.stdout_read)),
      stderr_read_(std::move(child.stderr_read)) {
    if (child.lifeline) {
        try {
            lifeline_id_ = attach_lifeline(std::move(child.lifeline));
        } catch (...) {
            lifeline_id_ = 0;  // closed: the reaper stops the server at once
        }
    }
}

SidecarProcess::~SidecarProcess() {
    if (lifeline_id_ != 0) release_for_reapers(lifeline_id_);
}

void SidecarProcess::signal_group(int sig) const noexcept {
    if (pid_ <= 0) return;
    // With a separate waited process, the signal goes out only while that process still runs; a
    // failed poll suppresses it too. Otherwise nothing is checked here, and the caller must signal
    // before reap().
    if (waited_ != pid_ && poll_exit() != Poll::running) return;
    ::kill(-pid_, sig);
}

SidecarProcess::Poll SidecarProcess::poll_exit() const noexcept {
    if (wait_status_) return Poll::exited;
    siginfo_t info{};
    for (;;) {
        // With WNOHANG, waitid also returns 0 when nothing has exited, so a pid still at zero is
        // what tells running from exited.
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(waited_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid == 0 ? Poll::running : Poll::exited;
        }
        if (errno != EINTR) return Poll::failed;
    }
}

SidecarProcess::Poll SidecarProcess::wait_exit_until(std::chrono::steady_clock::time_point deadline) const noexcept {
    for (;;) {
        const Poll state = poll_exit();
        if (state != Poll::running) return state;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return state;
        if (!pidfd_) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(exit_check_interval,
                                                                                       deadline - now));
            continue;
        }
        // Rounded up: with 0.4 ms left, rounding down would make poll return at once and the loop
        // spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{pidfd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            std::this_thread::sleep_for(exit_check_interval);  // keeps the loop from spinning
        }
    }
}

void SidecarProcess::kill_waited() const noexcept {
    if (waited_ > 0 && !wait_status_ && poll_exit() == Poll::running) ::kill(waited_, SIGKILL);
}

std::optional<int> SidecarProcess::reported_server_status() noexcept {
    if (!report_read_) return wait_status_;
    ::fcntl(report_read_.get(), F_SETFL, O_NONBLOCK);
    const Report said = read_report(report_read_.get());
    report_read_.reset();
    if (said.tag != 'X') return std::nullopt;
    return said.value;
}

std::optional<int> SidecarProcess::reap() noexcept {
    if (wait_status_) return wait_status_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(waited_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == waited_) wait_status_ = status;
    return wait_status_;
}

}  // namespace nimbel::sidecar
