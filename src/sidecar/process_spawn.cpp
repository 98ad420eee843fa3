#include "src/sidecar/process_spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "src/common/environment.h"
#include "src/common/leftovers.h"

namespace nimbel::sidecar {
namespace {

// The reaper finds its lifeline on 3, its report pipe on 4 and what it
// holds for the shell from 5 on.
constexpr int reaper_lifeline_fd = 3;
constexpr int reaper_report_fd = 4;
constexpr int first_held_fd = 5;
constexpr int first_free_fd = first_held_fd + static_cast<int>(max_reaper_held_fds);

// Moves a new descriptor above the ones the child sets up (0-4) so that the
// child's dup2 calls can never clobber one another.
Result<UniqueFd> above_standard_fds(int fd) {
    UniqueFd owned(fd);
    if (fd >= first_free_fd) return Result<UniqueFd>::ok(std::move(owned));
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free_fd);
    if (moved < 0) return Result<UniqueFd>::fail(errno_text(errno));
    return Result<UniqueFd>::ok(UniqueFd(moved));
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Both ends of a new pipe or socket pair (`made` false: its call failed).
Result<Pipe> moved_pair(bool made, const int (&fds)[2]) {
    if (!made) return Result<Pipe>::fail(errno_text(errno));
    auto read = above_standard_fds(fds[0]);
    auto write = above_standard_fds(fds[1]);
    if (!read) return Result<Pipe>::fail(read.error());
    if (!write) return Result<Pipe>::fail(write.error());
    return Result<Pipe>::ok(Pipe{std::move(read).value(), std::move(write).value()});
}

constexpr std::size_t report_size = 1 + sizeof(std::int32_t);  // a Report

// Everything below runs in the child, which shares the parent's memory until
// it execs (the parent waits meanwhile): async-signal-safe calls only, no
// allocation, nothing written but its own stack frames.
[[noreturn]] void child_fail(int report_fd, int error) noexcept {
    char record[report_size];
    record[0] = 'E';
    const std::int32_t value = error;
    std::memcpy(record + 1, &value, sizeof value);
    const ssize_t ignored = ::write(report_fd, record, sizeof record);
    (void)ignored;
    ::_exit(127);
}

struct ChildFds {
    int stdin_fd;
    int stdout_fd;
    int stderr_fd;
    int report_fd;
    int lifeline_fd;  // -1 without a reaper
    const int* held_fds;  // for the reaper: what it holds for the shell
    std::size_t held_count;
};

[[noreturn]] void run_child(const char* program, char* const* argv, char* const* envp, const char* cwd,
                            const ChildFds& fds, pid_t parent) noexcept {
    const int report_fd = fds.report_fd;
    // Default action for every signal, in the child's own copy of the
    // handlers. All signals are still blocked (the parent blocked them
    // around vfork), so no handler of the shell can run here meanwhile.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &default_action, nullptr);  // EINVAL for reserved signals
    }

    const bool reaper = fds.lifeline_fd >= 0;
    // The reaper has to outlive us: that is what it is for.
    if (!reaper && ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) child_fail(report_fd, errno);
    // The parent may have died before the line above took effect.
    if (!reaper && ::getppid() != parent) ::_exit(127);

    // The reaper's group is its own too: what is sent to ours (a terminal's
    // ^C, a kill of our group) does not reach it.
    if (::setpgid(0, 0) != 0) child_fail(report_fd, errno);

    if (::dup2(fds.stdin_fd, STDIN_FILENO) < 0) child_fail(report_fd, errno);
    if (::dup2(fds.stdout_fd, STDOUT_FILENO) < 0) child_fail(report_fd, errno);
    if (::dup2(fds.stderr_fd, STDERR_FILENO) < 0) child_fail(report_fd, errno);
    int first_closed = STDERR_FILENO + 1;
    if (reaper) {
        if (::dup2(fds.lifeline_fd, reaper_lifeline_fd) < 0) child_fail(report_fd, errno);
        if (::dup2(report_fd, reaper_report_fd) < 0) child_fail(report_fd, errno);
        for (std::size_t i = 0; i < fds.held_count; ++i) {
            if (::dup2(fds.held_fds[i], first_held_fd + static_cast<int>(i)) < 0) child_fail(report_fd, errno);
        }
        first_closed = first_held_fd + static_cast<int>(fds.held_count);
    }

    if (::chdir(cwd) != 0) child_fail(report_fd, errno);

    // Nothing else of the shell's leaks into the server. The report pipe is
    // close-on-exec already and stays usable until exec.
    ::close_range(static_cast<unsigned>(first_closed), ~0U, CLOSE_RANGE_CLOEXEC);

    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    ::execve(program, argv, envp);
    child_fail(report_fd, errno);
}

// vfork in a frame of its own, so that nothing of the caller's lives across
// it: the child never returns from here, the parent once the child has
// exec'd or ended.
[[gnu::noinline]] pid_t start_child(const char* program, char* const* argv, char* const* envp, const char* cwd,
                                    const ChildFds& fds, pid_t parent) noexcept {
    const pid_t pid = ::vfork();
    if (pid == 0) run_child(program, argv, envp, cwd, fds, parent);
    return pid;
}

std::vector<char*> pointer_array(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

void reap(pid_t pid) noexcept {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

Report read_report(int fd) noexcept {
    char record[report_size];
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, record + got, sizeof record - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (got == sizeof record) break;
    }
    Report report;
    report.any = got > 0;
    if (got == sizeof record) {
        report.tag = record[0];
        std::memcpy(&report.value, record + 1, sizeof report.value);
    }
    return report;
}

std::optional<std::filesystem::path> installed_reaper(const std::filesystem::path& resource_dir) {
#ifdef NIMBEL_REAPER_BUILD_PATH
    const std::filesystem::path built(NIMBEL_REAPER_BUILD_PATH);
#else
    const std::filesystem::path built;
#endif
    const auto usable = [](const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; };
    if (!resource_dir.empty()) {
        if (auto installed = resource_dir / "nimbel-server-reaper"; usable(installed)) return installed;
    }
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        auto beside = self.parent_path() / "nimbel-server-reaper";
        if (usable(beside)) return beside;
    }
    if (!built.empty() && usable(built)) return built;
    return std::nullopt;
}

Result<SpawnedChild> spawn_process_group_leader(const SpawnRequest& request) {
    using R = Result<SpawnedChild>;
    const bool reaped = request.reaper.has_value();

    // Prepared before vfork: the child may not allocate.
    std::string program = request.program.string();
    const std::string cwd = request.working_directory.string();
    std::vector<std::string> arguments = request.argv;
    if (reaped) {
        arguments.insert(arguments.begin(), {request.reaper->program.string(),
                                             std::to_string(request.reaper->grace.count()),
                                             request.reaper->port_file.string(), request.reaper->pid_file.string(),
                                             program});
        program = request.reaper->program.string();
    }
    std::vector<char*> argv = pointer_array(arguments);
    std::vector<char*> envp = pointer_array(request.environment);

    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return R::fail(errno_text(errno));
    auto null_input = above_standard_fds(null_fd);
    if (!null_input) return R::fail(null_input.error());
    int ends[2] = {-1, -1};
    auto out = moved_pair(::pipe2(ends, O_CLOEXEC) == 0, ends);
    if (!out) return R::fail(out.error());
    auto err = moved_pair(::pipe2(ends, O_CLOEXEC) == 0, ends);
    if (!err) return R::fail(err.error());
    auto report = moved_pair(::pipe2(ends, O_CLOEXEC) == 0, ends);
    if (!report) return R::fail(report.error());
    UniqueFd lifeline;
    UniqueFd lifeline_far;
    if (reaped) {
        auto pair = moved_pair(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, ends);
        if (!pair) return R::fail(pair.error());
        lifeline = std::move(pair.value().read);
        lifeline_far = std::move(pair.value().write);
        // Nothing ever comes back; what goes out must never hold us up.
        ::shutdown(lifeline.get(), SHUT_RD);
        ::fcntl(lifeline.get(), F_SETFL, O_NONBLOCK);
    }

    // Copies above every descriptor the child sets up, so that no dup2 of
    // the child overwrites one before it is used.
    std::vector<UniqueFd> held;
    std::vector<int> held_numbers;
    if (reaped) {
        held = reaper_held_descriptors(first_free_fd);
        if (held.size() > max_reaper_held_fds) held.resize(max_reaper_held_fds);
        for (const UniqueFd& fd : held) held_numbers.push_back(fd.get());
    }

    const pid_t parent = ::getpid();
    const ChildFds fds{null_input.value().get(), out.value().write.get(), err.value().write.get(),
                       report.value().write.get(), reaped ? lifeline_far.get() : -1, held_numbers.data(),
                       held_numbers.size()};

    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    // vfork, not fork: the child runs in this process's memory with this
    // thread suspended until it has exec'd or ended, so nothing of the
    // (large) shell is copied and the call costs about the same however big
    // the shell has grown. It is this thread's child, as with fork, for its
    // parent-death signal, and has its own copy of the signal handlers.
    const pid_t pid = start_child(program.c_str(), argv.data(), envp.data(), cwd.c_str(), fds, parent);
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return R::fail(errno_text(fork_error));

    // Drop our copies of the child's ends so that end of stream on the pipes
    // means the child side is gone.
    null_input.value().reset();
    out.value().write.reset();
    err.value().write.reset();
    report.value().write.reset();
    lifeline_far.reset();
    held.clear();

    // The report pipe closes on a successful exec (of the program, or of the
    // reaper once it has started the program); before that whoever failed
    // writes the errno.
    const Report said = read_report(report.value().read.get());
    if (reaped ? said.tag != 'P' || said.value <= 0 : said.any) {
        reap(pid);
        return R::fail(errno_text(said.tag == 'E' ? said.value : EIO));
    }

    SpawnedChild child;
    child.pid = reaped ? static_cast<pid_t>(said.value) : pid;
    child.waited = pid;
    child.lifeline = std::move(lifeline);
    child.stdout_read = std::move(out.value().read);
    child.stderr_read = std::move(err.value().read);
    // The reaper tells on it how the program ended, before it ends itself.
    if (reaped) child.report_read = std::move(report.value().read);
    return R::ok(std::move(child));
}

}  // namespace nimbel::sidecar
