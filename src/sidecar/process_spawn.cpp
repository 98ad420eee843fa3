#include "src/sidecar/process_spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "src/common/environment.h"

namespace nimbel::sidecar {
namespace {

// Moves a new descriptor above the standard three so that the child's dup2
// calls onto 0, 1 and 2 can never clobber one another.
Result<UniqueFd> above_standard_fds(int fd) {
    UniqueFd owned(fd);
    if (fd > STDERR_FILENO) return Result<UniqueFd>::ok(std::move(owned));
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return Result<UniqueFd>::fail(errno_text(errno));
    return Result<UniqueFd>::ok(UniqueFd(moved));
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Result<Pipe>::fail(errno_text(errno));
    auto read = above_standard_fds(fds[0]);
    auto write = above_standard_fds(fds[1]);
    if (!read) return Result<Pipe>::fail(read.error());
    if (!write) return Result<Pipe>::fail(write.error());
    return Result<Pipe>::ok(Pipe{std::move(read).value(), std::move(write).value()});
}

// Everything below runs in the child, which shares the parent's memory until
// it execs (the parent waits meanwhile): async-signal-safe calls only, no
// allocation, nothing written but its own stack frames.
[[noreturn]] void child_fail(int report_fd, int error) noexcept {
    const ssize_t ignored = ::write(report_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

[[noreturn]] void run_child(const char* program, char* const* argv, char* const* envp, const char* cwd,
                            int stdin_fd, int stdout_fd, int stderr_fd, int report_fd,
                            pid_t parent) noexcept {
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

    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) child_fail(report_fd, errno);
    // The parent may have died before the line above took effect.
    if (::getppid() != parent) ::_exit(127);

    if (::setpgid(0, 0) != 0) child_fail(report_fd, errno);

    if (::dup2(stdin_fd, STDIN_FILENO) < 0) child_fail(report_fd, errno);
    if (::dup2(stdout_fd, STDOUT_FILENO) < 0) child_fail(report_fd, errno);
    if (::dup2(stderr_fd, STDERR_FILENO) < 0) child_fail(report_fd, errno);

    if (::chdir(cwd) != 0) child_fail(report_fd, errno);

    // Nothing else of the shell's leaks into the server. The report pipe is
    // close-on-exec already and stays usable until exec.
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);

    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    ::execve(program, argv, envp);
    child_fail(report_fd, errno);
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

Result<SpawnedChild> spawn_process_group_leader(const SpawnRequest& request) {
    using R = Result<SpawnedChild>;

    // Prepared before vfork: the child may not allocate.
    const std::string program = request.program.string();
    const std::string cwd = request.working_directory.string();
    std::vector<char*> argv = pointer_array(request.argv);
    std::vector<char*> envp = pointer_array(request.environment);

    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return R::fail(errno_text(errno));
    auto null_input = above_standard_fds(null_fd);
    if (!null_input) return R::fail(null_input.error());
    auto out = make_pipe();
    if (!out) return R::fail(out.error());
    auto err = make_pipe();
    if (!err) return R::fail(err.error());
    auto report = make_pipe();
    if (!report) return R::fail(report.error());

    const pid_t parent = ::getpid();

    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    // vfork, not fork: the child runs in this process's memory with this
    // thread suspended until it has exec'd or ended, so nothing of the
    // (large) shell is copied and the call costs about the same however big
    // the shell has grown. It is this thread's child, as with fork, for its
    // parent-death signal, and has its own copy of the signal handlers.
    const pid_t pid = ::vfork();
    if (pid == 0) {
        run_child(program.c_str(), argv.data(), envp.data(), cwd.c_str(), null_input.value().get(),
                  out.value().write.get(), err.value().write.get(), report.value().write.get(), parent);
    }
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return R::fail(errno_text(fork_error));

    // Drop our copies of the child's ends so that end of stream on the pipes
    // means the child side is gone.
    null_input.value().reset();
    out.value().write.reset();
    err.value().write.reset();
    report.value().write.reset();

    // The report pipe closes on a successful exec; before that the child
    // writes the errno of whatever failed.
    int child_error = 0;
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&child_error);
    for (;;) {
        const ssize_t n = ::read(report.value().read.get(), bytes + got, sizeof child_error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (got == sizeof child_error) break;
    }
    if (got > 0) {
        reap(pid);
        return R::fail(errno_text(got == sizeof child_error ? child_error : EIO));
    }

    SpawnedChild child;
    child.pid = pid;
    child.stdout_read = std::move(out.value().read);
    child.stderr_read = std::move(err.value().read);
    return R::ok(std::move(child));
}

}  // namespace nimbel::sidecar
