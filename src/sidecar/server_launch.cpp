/*
 * Spawns the server, then hands each of its output streams to a forwarder. The process exists
 * before the forwarders do, so a forwarder that cannot start takes the server down again before
 * the error is thrown.
 */
#include "src/sidecar/server_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <exception>

#include "src/common/startup_error.h"

namespace nimbel::sidecar {

std::unique_ptr<SidecarProcess> start_server(const SpawnRequest& command,
                                             const ForwarderStarter& start_forwarder) {
    auto spawned = spawn_process_group_leader(command);
    if (!spawned) throw StartupError("failed to spawn the php interpreter", spawned.error());
    auto process = std::make_unique<SidecarProcess>(std::move(spawned).value());

    const auto forward = [&](UniqueFd source, int target) {
        // The relay's own copy of the exit descriptor: once the server's run
        // is over it drains what is left and ends.
        UniqueFd writer_exit;
        // Duplicating from 3 upwards keeps the copy off the standard streams; without an exit
        // descriptor the forwarder gets an empty one.
        if (process->exit_fd() >= 0) writer_exit.reset(::fcntl(process->exit_fd(), F_DUPFD_CLOEXEC, 3));
        Status started = Status::ok();
        try {
            started = start_forwarder(std::move(source), target, std::move(writer_exit));
        } catch (const std::exception& e) {
            // An exception becomes a failed status, so both kinds of failure go through the same
            // kill and reap below.
            started = Status::fail(e.what());
        }
        if (!started) {
            process->signal_group(SIGKILL);
            process->reap();
            throw StartupError("failed to spawn thread", started.error());
        }
    };
    forward(process->take_stdout(), STDOUT_FILENO);
    forward(process->take_stderr(), STDERR_FILENO);
    return process;
}

}  // namespace nimbel::sidecar
