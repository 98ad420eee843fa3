#include "src/sidecar/sidecar_controller.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "src/common/startup_error.h"
#include "src/sidecar/data_dir.h"
#include "src/sidecar/output_forwarder.h"
#include "src/sidecar/server_command.h"
#include "src/sidecar/server_launch.h"
#include "src/sidecar/sidecar_process.h"

namespace nimbel::sidecar {
namespace {

constexpr auto stop_grace = std::chrono::milliseconds(1500);
constexpr auto exit_poll_interval = std::chrono::milliseconds(50);

// Failures (missing file, no permission) do not matter to anyone.
void delete_file(const std::filesystem::path& file) noexcept { ::unlink(file.c_str()); }

}  // namespace

std::shared_ptr<SidecarController> SidecarController::spawn(const std::filesystem::path& php,
                                                            const std::filesystem::path& server_dir,
                                                            const std::filesystem::path& data_dir,
                                                            const std::filesystem::path& port_file,
                                                            const std::string& app_version,
                                                            const std::optional<std::string>& release_target) {
    auto pid_file = pid_file_for(data_dir);
    // Whatever an earlier run left behind must not be mistaken for this
    // server's port.
    delete_file(port_file);
    delete_file(pid_file);

    auto command = build_server_command(
        ServerSettings{php, server_dir, data_dir, port_file, app_version, release_target}, current_environment());
    if (!command) throw StartupError(command.error());

    // The server gets SIGTERM when the thread calling this exits (its
    // parent-death signal follows the forking thread, not the process). The
    // shell spawns from its main thread, which lives for the whole run.
    std::unique_ptr<SidecarProcess> process;
    try {
        process = start_server(command.value(), start_forwarding_thread);
    } catch (const StartupError&) {
        delete_file(port_file);
        delete_file(pid_file);
        throw;
    }
    return std::shared_ptr<SidecarController>(
        new SidecarController(port_file, std::move(pid_file), std::move(process)));
}

SidecarController::SidecarController(std::filesystem::path port_file, std::filesystem::path pid_file,
                                     std::unique_ptr<SidecarProcess> process)
    : port_file_(std::move(port_file)), pid_file_(std::move(pid_file)), process_(std::move(process)) {}

SidecarController::~SidecarController() { shutdown(); }

void SidecarController::shutdown() {
    {
        std::lock_guard lock(stop_lock_);
        stop_flag_ = true;
        stop_cv_.notify_all();
    }

    std::unique_ptr<SidecarProcess> process;
    {
        std::lock_guard lock(inner_);
        process = std::move(process_);
    }
    if (!process) return;

    // No lock is held from here on: pollers keep reading the flag freely.
    process->signal_group(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + stop_grace;
    for (;;) {
        if (process->poll_exit() != SidecarProcess::Poll::running) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(exit_poll_interval);
    }
    // Always: ends whatever the interpreter left running in its group.
    process->signal_group(SIGKILL);
    process->reap();

    delete_file(port_file_);
    delete_file(pid_file_);
}

bool SidecarController::is_shutting_down() const {
    std::lock_guard lock(stop_lock_);
    return stop_flag_;
}

bool SidecarController::wait_or_stop(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(stop_lock_);
    if (stop_flag_) return true;
    if (timeout <= std::chrono::nanoseconds::zero()) return stop_flag_;

    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    if (timeout >= room) {
        stop_cv_.wait(lock, [this] { return stop_flag_; });
        return stop_flag_;
    }
    stop_cv_.wait_until(lock, now + timeout, [this] { return stop_flag_; });
    return stop_flag_;
}

}  // namespace nimbel::sidecar
