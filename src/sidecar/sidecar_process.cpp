#include "src/sidecar/sidecar_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace nimbel::sidecar {

SidecarProcess::SidecarProcess(SpawnedChild child) noexcept
    : pid_(child.pid),
      stdout_read_(std::move(child.stdout_read)),
      stderr_read_(std::move(child.stderr_read)) {}

void SidecarProcess::signal_group(int sig) const noexcept {
    if (pid_ > 0) ::kill(-pid_, sig);
}

SidecarProcess::Poll SidecarProcess::poll_exit() const noexcept {
    if (wait_status_) return Poll::exited;
    siginfo_t info{};
    for (;;) {
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid == 0 ? Poll::running : Poll::exited;
        }
        if (errno != EINTR) return Poll::failed;
    }
}

std::optional<int> SidecarProcess::reap() noexcept {
    if (wait_status_) return wait_status_;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) {
            wait_status_ = status;
            break;
        }
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    return wait_status_;
}

}  // namespace nimbel::sidecar
