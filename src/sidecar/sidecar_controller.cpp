#include "src/sidecar/sidecar_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "src/common/fd_io.h"
#include "src/common/startup_error.h"
#include "src/common/unique_fd.h"
#include "src/sidecar/data_dir.h"
#include "src/sidecar/listener_owner.h"
#include "src/sidecar/output_forwarder.h"
#include "src/sidecar/recent_lines.h"
#include "src/sidecar/server_command.h"
#include "src/sidecar/server_launch.h"
#include "src/sidecar/sidecar_process.h"
#include "src/sidecar/stale_file.h"

namespace nimbel::sidecar {
namespace {

// Failures (missing file, no permission) do not matter to anyone.
void delete_file(const std::filesystem::path& file) noexcept { ::unlink(file.c_str()); }

Status remove_stale_files(const std::filesystem::path& port_file, const std::filesystem::path& pid_file) {
    if (Status removed = remove_stale_file(port_file); !removed) return removed;
    return remove_stale_file(pid_file);
}

// Waits (with every signal blocked: signals are for the main thread) until
// `exit_fd` is readable, that is until the process it names has exited.
void wait_readable(int exit_fd) noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    pollfd p{exit_fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// Relays the server's output as start_forwarding_thread does, keeping the
// last lines of its standard error in `errors`.
ForwarderStarter forwarder_keeping(std::shared_ptr<RecentLines> errors) {
    return [errors = std::move(errors)](UniqueFd source, int target_fd, UniqueFd writer_exit) {
        return start_forwarding_thread(std::move(source), target_fd, std::move(writer_exit),
                                       target_fd == STDERR_FILENO ? errors : nullptr);
    };
}

}  // namespace

std::shared_ptr<SidecarController> SidecarController::spawn(const std::filesystem::path& php,
                                                            const std::filesystem::path& server_dir,
                                                            const std::filesystem::path& data_dir,
                                                            const std::filesystem::path& port_file,
                                                            const std::string& app_version,
                                                            const std::optional<std::string>& release_target) {
    auto pid_file = pid_file_for(data_dir);
    // Whatever an earlier run left behind must not be mistaken for this
    // server's port: what cannot be removed fails the start.
    if (const Status removed = remove_stale_files(port_file, pid_file); !removed) throw StartupError(removed.error());

    auto command = build_server_command(
        ServerSettings{php, server_dir, data_dir, port_file, app_version, release_target}, current_environment());
    if (!command) throw StartupError(command.error());
    // Whatever ends the shell, the reaper ends the server's group with it.
    // It is installed with the server's resources: the directory that holds
    // the server's directory.
    if (auto reaper = installed_reaper(server_dir.parent_path())) {
        command.value().reaper = ReaperSettings{*reaper, stop_grace, port_file, pid_file};
    } else {
        write_stderr_line("[sidecar] nimbel-server-reaper is missing: the server is not stopped if the shell dies\n");
    }

    // The server gets SIGTERM when the thread calling this exits (its
    // parent-death signal follows the forking thread, not the process). The
    // shell spawns from its main thread, which lives for the whole run.
    std::unique_ptr<SidecarProcess> process;
    auto errors = std::make_shared<RecentLines>();
    try {
        process = start_server(command.value(), forwarder_keeping(errors));
    } catch (const StartupError&) {
        delete_file(port_file);
        delete_file(pid_file);
        throw;
    }
    const int exit_fd = process->exit_fd();
    std::shared_ptr<SidecarController> controller(
        new SidecarController(port_file, std::move(pid_file), std::move(command).value(), std::move(process)));
    controller->errors_ = std::move(errors);
    controller->watch_exit(0, exit_fd);
    return controller;
}

SidecarController::SidecarController(std::filesystem::path port_file, std::filesystem::path pid_file,
                                     SpawnRequest command, std::unique_ptr<SidecarProcess> process)
    : port_file_(std::move(port_file)),
      pid_file_(std::move(pid_file)),
      command_(std::move(command)),
      process_(std::move(process)) {}

SidecarController::~SidecarController() { shutdown(); }

// One detached thread per process, holding its own copy of the process's
// pidfd: it only reports the exit and never touches the process itself, so
// it may outlive it (and the controller) harmlessly.
void SidecarController::watch_exit(std::uint64_t generation, int exit_fd) {
    if (exit_fd < 0) return;
    UniqueFd own(::fcntl(exit_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!own) return;
    try {
        std::thread([weak = weak_from_this(), fd = std::move(own), generation]() mutable noexcept {
            wait_readable(fd.get());
            fd.reset();
            if (const auto self = weak.lock()) self->exit_seen(generation);
        }).detach();
    } catch (const std::system_error&) {
        // No watch: the exit is then found by shutdown, as without a pidfd.
    }
}

void SidecarController::exit_seen(std::uint64_t generation) {
    std::unique_ptr<SidecarProcess> process;
    std::shared_ptr<RecentLines> errors;
    {
        std::lock_guard lock(inner_);
        if (!process_ || generation_ != generation) return;
        exited_ = true;
        if (exit_listener_ && !stop_flag()) {
            process = std::move(process_);
            errors = std::move(errors_);
        }
    }
    if (process) collect_exit(std::move(process), std::move(errors));
}

void SidecarController::on_server_exit(std::function<void(const ServerExit&)> listener) {
    std::unique_ptr<SidecarProcess> process;
    std::shared_ptr<RecentLines> errors;
    {
        std::lock_guard lock(inner_);
        exit_listener_ = std::move(listener);
        if (process_ && exit_listener_ && !stop_flag() &&
            (exited_ || process_->poll_exit() != SidecarProcess::Poll::running)) {
            process = std::move(process_);
            errors = std::move(errors_);
        }
    }
    if (process) collect_exit(std::move(process), std::move(errors));
}

void SidecarController::collect_exit(std::unique_ptr<SidecarProcess> process, std::shared_ptr<RecentLines> errors) {
    // Nobody may poll or show this port any more; whatever binds it next is
    // not our server.
    set_server_port(std::nullopt);
    // The leader is a zombie until reaped, so its group id cannot have been
    // reused yet: this reaches only what the server left behind.
    process->signal_group(SIGKILL);
    ServerExit exit;
    exit.wait_status = process->reap();
    if (process->under_reaper()) {
        if (const auto server_status = process->reported_server_status()) {
            exit.wait_status = server_status;
        } else {
            // The reaper itself was ended. The server went with it (its
            // parent-death signal); what it left in its group keeps the
            // group's id from being reused until it is killed here.
            exit.reaper_lost = true;
            ::kill(-process->pid(), SIGKILL);
        }
    }
    delete_file(port_file_);
    delete_file(pid_file_);
    process.reset();
    // Its group is gone, so the stream's end is near: its last lines are
    // read before anyone is told.
    if (errors) {
        errors->wait_finished(error_relay_wait);
        exit.last_error_lines = errors->lines();
    }

    std::function<void(const ServerExit&)> listener;
    {
        std::lock_guard lock(inner_);
        listener = exit_listener_;
    }
    if (listener) {
        try {
            listener(exit);
        } catch (...) {
        }
    }
}

Status SidecarController::restart() {
    std::lock_guard lock(inner_);
    if (stop_flag()) return Status::fail("the local server is being stopped");
    if (process_) return Status::fail("the local server is still running");
    // The data directory may have been removed meanwhile and made again by
    // someone else with an open mode: made again, or private again, first.
    if (const Status made = create_data_dir(port_file_.parent_path()); !made) {
        return Status::fail("failed to create app data dir: " + made.error());
    }
    if (const Status removed = remove_stale_files(port_file_, pid_file_); !removed) return removed;
    std::unique_ptr<SidecarProcess> process;
    auto errors = std::make_shared<RecentLines>();
    try {
        process = start_server(command_, forwarder_keeping(errors));
    } catch (const StartupError& error) {
        delete_file(port_file_);
        delete_file(pid_file_);
        return Status::fail(error.line());
    }
    const int exit_fd = process->exit_fd();
    process_ = std::move(process);
    errors_ = std::move(errors);
    exited_ = false;
    ++generation_;
    watch_exit(generation_, exit_fd);
    return Status::ok();
}

std::optional<pid_t> SidecarController::server_group() {
    std::lock_guard lock(inner_);
    if (!process_) return std::nullopt;
    return process_->pid();
}

void SidecarController::signal_server(int sig) {
    // Under the lock: a process in `inner` is not reaped yet, so its group id
    // is still its own.
    std::lock_guard lock(inner_);
    if (process_) process_->signal_group(sig);
}

void SidecarController::raise_stop_flag() {
    std::lock_guard lock(stop_lock_);
    stop_flag_ = true;
    stop_cv_.notify_all();
}

void SidecarController::begin_shutdown() {
    raise_stop_flag();
    // Under the lock: a process in `inner` is not reaped yet, so its group id
    // is still its own.
    std::lock_guard lock(inner_);
    if (!process_ || terminated_) return;
    process_->signal_group(SIGTERM);
    terminated_ = std::chrono::steady_clock::now();
}

void SidecarController::shutdown() {
    raise_stop_flag();

    std::unique_ptr<SidecarProcess> process;
    std::optional<std::chrono::steady_clock::time_point> terminated;
    {
        std::lock_guard lock(inner_);
        process = std::move(process_);
        terminated = terminated_;
    }
    if (!process) return;
    stop_process(std::move(process), terminated);
}

void SidecarController::stop_process(std::unique_ptr<SidecarProcess> process,
                                     std::optional<std::chrono::steady_clock::time_point> terminated) {
    // No lock is held from here on: pollers keep reading the flag freely.
    if (!terminated) {
        process->signal_group(SIGTERM);
        terminated = std::chrono::steady_clock::now();
    }
    // Ends as soon as the interpreter exits, or when the grace is over.
    (void)process->wait_exit_until(*terminated + stop_grace);
    // Always: ends whatever the interpreter left running in its group.
    process->signal_group(SIGKILL);
    // A reaper ends as soon as the group is gone; one that does not (it was
    // stopped, or hangs) never holds the quit up: it is killed, and the
    // server with it by its parent-death signal.
    if (process->under_reaper() &&
        process->wait_exit_until(std::chrono::steady_clock::now() + reaper_end_bound) ==
            SidecarProcess::Poll::running) {
        process->signal_group(SIGKILL);
        process->kill_waited();
    }
    process->reap();
    // A reaper that was killed before it could report leaves the server's
    // group to this process: it is killed here, as when its exit is collected.
    if (process->under_reaper() && !process->reported_server_status()) ::kill(-process->pid(), SIGKILL);

    delete_file(port_file_);
    delete_file(pid_file_);
}

bool SidecarController::stop_flag() const {
    std::lock_guard lock(stop_lock_);
    return stop_flag_;
}

bool SidecarController::is_shutting_down() const { return stop_flag(); }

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

void SidecarController::set_server_port(std::optional<std::uint16_t> port) {
    std::lock_guard lock(stop_lock_);
    ++endpoint_.generation;
    endpoint_.port = port;
    stop_cv_.notify_all();
}

ServerEndpoint SidecarController::server_endpoint() const {
    std::lock_guard lock(stop_lock_);
    return endpoint_;
}

bool SidecarController::wait_for_change_or_stop(std::chrono::nanoseconds timeout, std::uint64_t seen_generation) {
    std::unique_lock lock(stop_lock_);
    const auto done = [&] { return stop_flag_ || endpoint_.generation != seen_generation; };
    if (done() || timeout <= std::chrono::nanoseconds::zero()) return stop_flag_;
    const auto now = std::chrono::steady_clock::now();
    if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
        stop_cv_.wait(lock, done);
    } else {
        stop_cv_.wait_until(lock, now + timeout, done);
    }
    return stop_flag_;
}

bool SidecarController::holds_port(std::uint16_t port) {
    const std::optional<pid_t> group = server_group();
    return group && port_held_by_group(port, *group, ::geteuid());
}

void SidecarController::endpoint_lost(std::uint64_t seen_generation) {
    std::uint16_t port = 0;
    {
        std::lock_guard lock(stop_lock_);
        if (stop_flag_ || endpoint_.generation != seen_generation || !endpoint_.port) return;
        port = *endpoint_.port;
        ++endpoint_.generation;
        endpoint_.port.reset();
    }
    stop_cv_.notify_all();
    std::function<void(std::uint16_t)> listener;
    {
        std::lock_guard lock(inner_);
        listener = loss_listener_;
    }
    if (listener) {
        try {
            listener(port);
        } catch (...) {
        }
    }
}

void SidecarController::on_endpoint_lost(std::function<void(std::uint16_t port)> listener) {
    std::lock_guard lock(inner_);
    loss_listener_ = std::move(listener);
}

}  // namespace nimbel::sidecar
