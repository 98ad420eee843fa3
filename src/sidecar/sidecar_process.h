#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "src/sidecar/process_spawn.h"
#include "src/common/unique_fd.h"

namespace nimbel::sidecar {

// The running server interpreter: its pid (which is also its process group
// id), the process that is waited for (its reaper, or the interpreter itself
// when it runs without one), that one's wait status once reaped, and the
// pipe ends not yet handed to the forwarding threads. Destroying it closes
// those descriptors and the reaper's lifeline (by then the reaper has
// ended); it never signals or waits for the process.
class SidecarProcess {
public:
    explicit SidecarProcess(SpawnedChild child) noexcept;
    ~SidecarProcess();
    SidecarProcess(const SidecarProcess&) = delete;
    SidecarProcess& operator=(const SidecarProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // A descriptor that becomes readable once the waited process has exited
    // (a pidfd: it names this process and no later one with the same pid);
    // -1 when the kernel offers none. Owned by this object. Under a reaper
    // that is once the interpreter and everything it left are gone.
    int exit_fd() const noexcept { return pidfd_.get(); }
    UniqueFd take_stdout() noexcept { return std::move(stdout_read_); }
    UniqueFd take_stderr() noexcept { return std::move(stderr_read_); }

    // Sends `sig` to the whole process group; errors are ignored. Under a
    // reaper, only while the reaper runs: it holds the interpreter unreaped
    // until the group is gone, so the group id is still the server's.
    void signal_group(int sig) const noexcept;

    enum class Poll { running, exited, failed };
    // Whether the interpreter has exited, without blocking and without
    // reaping it: an unreaped child keeps its pid, so the group id cannot be
    // reused by an unrelated process before signal_group(SIGKILL).
    Poll poll_exit() const noexcept;

    // Like poll_exit, but waits until the interpreter has exited or
    // `deadline` has passed, whichever comes first; woken by the exit itself
    // where the kernel offers a pidfd, else by checking every 50 ms.
    Poll wait_exit_until(std::chrono::steady_clock::time_point deadline) const noexcept;

    // Blocks until the interpreter has exited and reaps it; errors are
    // ignored. Returns the wait status when one was collected.
    std::optional<int> reap() noexcept;

    // Once reaped, under a reaper: the interpreter's own wait status as the
    // reaper reported it, or none when the reaper ended (was killed) before
    // the interpreter did, when reap()'s status is the reaper's own.
    std::optional<int> reported_server_status() noexcept;
    bool under_reaper() const noexcept { return waited_ != pid_; }

    // Sends SIGKILL to the process waited for itself (the reaper): for one
    // that does not end when it should (stopped, stuck).
    void kill_waited() const noexcept;

private:
    pid_t pid_;
    pid_t waited_;
    int lifeline_id_ = 0;
    std::optional<int> wait_status_;
    UniqueFd pidfd_;
    UniqueFd report_read_;
    UniqueFd stdout_read_;
    UniqueFd stderr_read_;
};

}  // namespace nimbel::sidecar
