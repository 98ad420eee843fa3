#include "src/sidecar/sidecar_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>

#include "src/common/environment.h"
#include "src/common/fd_io.h"
#include "src/common/startup_error.h"
#include "src/common/unicode_text.h"
#include "src/common/unique_fd.h"
#include "src/sidecar/data_dir.h"
#include "src/sidecar/listener_owner.h"
#include "src/sidecar/output_forwarder.h"
#include "src/sidecar/sidecar_process.h"

namespace nimbel::sidecar {
namespace {

constexpr std::array<std::string_view, 3> server_variables = {
    "NIMBEL_DATA_DIR", "NIMBEL_APP_VERSION", "NIMBEL_RELEASE_TARGET"};

bool names_server_variable(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return std::find(server_variables.begin(), server_variables.end(), name) != server_variables.end();
}

bool absent(int error) { return error == ENOENT || error == ENOTDIR; }

// Failures (missing file, no permission) do not matter to anyone.
void delete_files(const std::filesystem::path& port_file, const std::filesystem::path& pid_file) noexcept {
    ::unlink(port_file.c_str());
    ::unlink(pid_file.c_str());
}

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

// Waits on `cv` until `done`, for at most `timeout`: without a limit when
// the clock cannot count that far.
template <class Done>
void wait_at_most(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout,
                  Done done) {
    if (done() || timeout <= std::chrono::nanoseconds::zero()) return;
    const auto now = std::chrono::steady_clock::now();
    if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
        cv.wait(lock, done);
    } else {
        cv.wait_until(lock, now + timeout, done);
    }
}

// Calls a copy of `listener`, taken under `guard`, without holding it;
// whatever the listener throws ends there.
template <class Listener, class Argument>
void call_listener(std::mutex& guard, const Listener& listener, const Argument& argument) {
    Listener copy;
    {
        std::lock_guard lock(guard);
        copy = listener;
    }
    if (!copy) return;
    try {
        copy(argument);
    } catch (...) {
    }
}

// Starts the server as start_server does, relaying its output with the last
// lines of its standard error kept in `errors`; a start that fails deletes
// the port and pid files.
std::unique_ptr<SidecarProcess> start_keeping(const SpawnRequest& command, std::shared_ptr<RecentLines> errors,
                                              const std::filesystem::path& port_file,
                                              const std::filesystem::path& pid_file) {
    try {
        return start_server(command, [errors = std::move(errors)](UniqueFd source, int target, UniqueFd writer_exit) {
            return start_forwarding_thread(std::move(source), target, std::move(writer_exit),
                                           target == STDERR_FILENO ? errors : nullptr);
        });
    } catch (const StartupError&) {
        delete_files(port_file, pid_file);
        throw;
    }
}

}  // namespace

Status remove_stale_file(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) == 0) return Status::ok();
    const int error = errno;
    if (absent(error)) return Status::ok();
    // A read-only file system refuses even to look for a file to unlink:
    // one that is not there is still fine.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 && absent(errno)) return Status::ok();
    return Status::fail("failed to remove the stale file " + file.string() + ": " + errno_text(error));
}

Result<SpawnRequest> build_server_command(const ServerSettings& settings,
                                          const std::vector<std::string>& inherited) {
    const std::string& port_file = settings.port_file.native();
    const std::string& data_dir = settings.data_dir.native();
    if (!is_valid_utf8(port_file) || !is_valid_utf8(data_dir)) {
        return Result<SpawnRequest>::fail("non-utf8 data dir path");
    }

    SpawnRequest request;
    request.program = settings.php;
    request.argv = {settings.php.native(), "artisan", "app:serve-local-api", "--port-file", port_file};
    request.working_directory = settings.server_dir;

    request.environment.reserve(inherited.size() + server_variables.size());
    for (const auto& entry : inherited) {
        if (!names_server_variable(entry)) request.environment.push_back(entry);
    }
    request.environment.push_back("NIMBEL_DATA_DIR=" + data_dir);
    request.environment.push_back("NIMBEL_APP_VERSION=" + settings.app_version);
    request.environment.push_back("NIMBEL_RELEASE_TARGET=" +
                                  settings.release_target.value_or(unknown_release_target));
    return Result<SpawnRequest>::ok(std::move(request));
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
    // What the shell set for itself stays out of the server's environment.
    return without_own_variables(out);
}

std::unique_ptr<SidecarProcess> start_server(const SpawnRequest& command, const ForwarderStarter& start_forwarder) {
    auto spawned = spawn_process_group_leader(command);
    if (!spawned) throw StartupError("failed to spawn the php interpreter", spawned.error());
    auto process = std::make_unique<SidecarProcess>(std::move(spawned).value());

    const auto forward = [&](UniqueFd source, int target) {
        // The relay's own copy of the exit descriptor: once the server's run
        // is over it drains what is left and ends.
        UniqueFd writer_exit;
        if (process->exit_fd() >= 0) writer_exit.reset(::fcntl(process->exit_fd(), F_DUPFD_CLOEXEC, 3));
        Status started = Status::ok();
        try {
            started = start_forwarder(std::move(source), target, std::move(writer_exit));
        } catch (const std::exception& e) {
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

std::string describe_server_exit(std::optional<int> wait_status, bool reaper_lost) {
    const std::string head = reaper_lost ? "[sidecar] nimbel-server-reaper " : "[sidecar] nimbel-server ";
    if (!wait_status) return head + "stopped";
    const int status = *wait_status;
    if (WIFEXITED(status)) return head + "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        std::string line = head + "was killed by signal " + std::to_string(sig);
        if (const char* name = ::sigabbrev_np(sig)) line += std::string(" (SIG") + name + ")";
        return line;
    }
    return head + "stopped";
}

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
    auto errors = std::make_shared<RecentLines>();
    auto process = start_keeping(command.value(), errors, port_file, pid_file);
    std::shared_ptr<SidecarController> controller(
        new SidecarController(port_file, std::move(pid_file), std::move(command).value(), std::move(process)));
    controller->errors_ = std::move(errors);
    controller->watch_exit(0, controller->process_->exit_fd());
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
    std::unique_lock lock(inner_);
    if (!process_ || generation_ != generation) return;
    exited_ = true;
    collect_exit(std::move(lock));
}

void SidecarController::on_server_exit(std::function<void(const ServerExit&)> listener) {
    std::unique_lock lock(inner_);
    exit_listener_ = std::move(listener);
    if (process_ && (exited_ || process_->poll_exit() != SidecarProcess::Poll::running)) collect_exit(std::move(lock));
}

void SidecarController::collect_exit(std::unique_lock<std::mutex> lock) {
    if (!exit_listener_ || is_shutting_down()) return;
    auto process = std::move(process_);
    auto errors = std::move(errors_);
    lock.unlock();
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
    delete_files(port_file_, pid_file_);
    process.reset();
    // Its group is gone, so the stream's end is near: its last lines are
    // read before anyone is told.
    if (errors) {
        errors->wait_finished(error_relay_wait);
        exit.last_error_lines = errors->lines();
    }

    call_listener(inner_, exit_listener_, exit);
}

Status SidecarController::restart() {
    std::lock_guard lock(inner_);
    if (is_shutting_down()) return Status::fail("the local server is being stopped");
    if (process_) return Status::fail("the local server is still running");
    // The data directory may have been removed meanwhile and made again by
    // someone else with an open mode: made again, or private again, first.
    if (const Status made = create_data_dir(port_file_.parent_path()); !made) {
        return Status::fail("failed to create app data dir: " + made.error());
    }
    if (const Status removed = remove_stale_files(port_file_, pid_file_); !removed) return removed;
    auto errors = std::make_shared<RecentLines>();
    try {
        process_ = start_keeping(command_, errors, port_file_, pid_file_);
    } catch (const StartupError& error) {
        return Status::fail(error.line());
    }
    errors_ = std::move(errors);
    exited_ = false;
    ++generation_;
    watch_exit(generation_, process_->exit_fd());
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

    delete_files(port_file_, pid_file_);
}

bool SidecarController::is_shutting_down() const {
    std::lock_guard lock(stop_lock_);
    return stop_flag_;
}

bool SidecarController::wait_or_stop(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(stop_lock_);
    wait_at_most(stop_cv_, lock, timeout, [this] { return stop_flag_; });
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
    wait_at_most(stop_cv_, lock, timeout, [&] { return stop_flag_ || endpoint_.generation != seen_generation; });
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
    call_listener(inner_, loss_listener_, port);
}

void SidecarController::on_endpoint_lost(std::function<void(std::uint16_t port)> listener) {
    std::lock_guard lock(inner_);
    loss_listener_ = std::move(listener);
}

}  // namespace nimbel::sidecar
