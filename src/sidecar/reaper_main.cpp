// nimbel-server-reaper: runs the local server on behalf of the shell and
// makes sure nothing of it outlives the shell.
//
//   nimbel-server-reaper GRACE_MS PORT_FILE PID_FILE PROGRAM ARGV0 [ARG...]
//
// Started by the shell's spawn facility with the server's standard streams
// on 0-2, the far end of the shell's lifeline (a stream socket) on 3, a
// report pipe on 4 and, from 5 on, whatever the shell wants held until the
// clean-up is done (the data directory's lock). PORT_FILE and PID_FILE must
// be absolute paths, as must every leftover the shell names. It
//  - becomes a child subreaper, so that every descendant of the server whose
//    parent dies (a daemon that called setsid(), a double fork) becomes its
//    child instead of init's, and reaps those as they end;
//  - starts PROGRAM as the leader of a new process group (SIGPIPE and every
//    other signal at the default action, an empty signal mask, this
//    environment, SIGKILL as its parent-death signal, so that it never
//    outlives this process) and reports "P" and its pid, or "E" and the
//    errno of a failed start, on 4;
//  - when the server exits: SIGKILL to its group and to every descendant
//    left, all reaped, "X" and the server's wait status on 4 (so that the
//    shell tells the server's end from this process's own), then ends with
//    the server's own status (its exit code, or the same signal);
//  - when the lifeline reaches end of file (the shell is gone, however it
//    ended): SIGTERM to the group and the descendants, GRACE_MS for the
//    server to exit, SIGKILL to all that is left, the port and pid files
//    removed and whatever the shell left for it (see leftovers.h), status 0.
//    The descriptors from 5 on are closed only by its end, after all that.
//
// It keeps no descriptor of the server's streams once the server runs, and
// ignores the terminal's and the session's termination signals: it lives as
// long as the server or the shell needs it.

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "src/common/reaper_records.h"

extern char** environ;

namespace {

constexpr int lifeline_fd = 3;
constexpr int report_fd = 4;

pid_t server = -1;
int child_events = -1;  // signalfd for SIGCHLD
std::vector<std::filesystem::path> trees;
std::vector<std::filesystem::path> sandbox_runtime_dirs;
pid_t shell = -1;

void report(char tag, std::int32_t value) {
    char record[5];
    record[0] = tag;
    std::memcpy(record + 1, &value, sizeof value);
    std::size_t done = 0;
    while (done < sizeof record) {
        const ssize_t n = ::write(report_fd, record + done, sizeof record - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The reaper's own children, from /proc (every process names its parent).
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || end == entry->d_name || *end != '\0') continue;
        const std::string stat_path = std::string("/proc/") + entry->d_name + "/stat";
        const int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (n <= 0) continue;
        buffer[n] = '\0';
        // "pid (comm) state ppid ...": comm may hold anything, so from the last ')'.
        const char* close_paren = std::strrchr(buffer, ')');
        if (close_paren == nullptr) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(close_paren + 1, " %c %ld", &state, &ppid) != 2) continue;
        if (ppid == self) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return out;
}

void signal_children(int sig, bool including_server) {
    for (const pid_t child : children()) {
        if (child == server && !including_server) continue;
        ::kill(child, sig);
    }
}

// Reaps every child that has ended, but leaves the server's zombie alone:
// until it is reaped its process group id cannot be taken by anyone else.
// True when the server has ended.
bool reap_ended() {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (info.si_pid == 0) return false;
        if (info.si_pid == server) return true;
        while (::waitpid(info.si_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

void drain_child_events() {
    signalfd_siginfo info;
    while (::read(child_events, &info, sizeof info) > 0) {
    }
}

// SIGKILL to the server's group and then to every child until none is
// left: each one killed hands its own children to this process. Returns the
// server's wait status.
int kill_everything() {
    ::kill(-server, SIGKILL);
    int server_status = 0;
    for (;;) {
        signal_children(SIGKILL, true);
        int status = 0;
        const pid_t r = ::waitpid(-1, &status, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;  // ECHILD: nothing is left
        }
        if (r == server) server_status = status;
    }
    return server_status;
}

[[noreturn]] void end_like(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

bool is_sandbox_record_of(const std::string& name, pid_t pid) {
    const std::string prefix = "webkit-" + std::to_string(pid) + "-";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    return name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// The port and pid files, and whatever the shell left for this process.
void clean_up(const char* port_file, const char* pid_file) {
    ::unlink(port_file);
    ::unlink(pid_file);
    std::error_code ignored;
    for (const auto& tree : trees) std::filesystem::remove_all(tree, ignored);
    for (const auto& runtime : sandbox_runtime_dirs) {
        std::error_code error;
        for (std::filesystem::directory_iterator it(runtime / ".flatpak", error), end; !error && it != end;
             it.increment(error)) {
            if (!is_sandbox_record_of(it->path().filename().string(), shell)) continue;
            if (it->is_symlink(ignored) || !it->is_directory(ignored)) continue;
            std::filesystem::remove_all(it->path(), ignored);
        }
    }
}

[[noreturn]] void shell_gone(std::int64_t grace_ms, const char* port_file, const char* pid_file) {
    ::kill(-server, SIGTERM);
    signal_children(SIGTERM, false);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(grace_ms);
    while (!reap_ended()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{child_events, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
        drain_child_events();
    }
    (void)kill_everything();
    clean_up(port_file, pid_file);
    ::_exit(0);
}

void take_records(nimbel::ReaperRecordReader& reader, const char* bytes, std::size_t size) {
    for (auto& record : reader.feed(std::string_view(bytes, size))) {
        if (record.text.empty() || record.text[0] != '/') continue;
        if (record.tag == 'D') trees.emplace_back(record.text);
        if (record.tag == 'S') sandbox_runtime_dirs.emplace_back(record.text);
    }
}

// Takes what the shell has sent; true once it has closed its end.
bool lifeline_closed(nimbel::ReaperRecordReader& reader) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(lifeline_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            take_records(reader, buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

[[noreturn]] void run_server(const char* program, char** argv, pid_t reaper, int exec_report) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &default_action, nullptr);
    }
    int error = 0;
    if (::setpgid(0, 0) != 0) error = errno;
    // Killed with the reaper, however that ends: nothing of the server may
    // run on without the process that takes its group down.
    if (error == 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
    if (error == 0 && ::getppid() != reaper) ::_exit(127);
    if (error == 0) {
        sigset_t empty;
        sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        ::execve(program, argv, environ);
        error = errno;
    }
    const ssize_t ignored = ::write(exec_report, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) return 127;
    char* grace_end = nullptr;
    const std::int64_t grace_ms = std::strtoll(argv[1], &grace_end, 10);
    const char* port_file = argv[2];
    const char* pid_file = argv[3];
    const char* program = argv[4];
    shell = ::getppid();

    // Nothing the shell handed over goes to the server: neither the lifeline,
    // nor the report pipe, nor what is held for the shell.
    ::close_range(lifeline_fd, ~0U, CLOSE_RANGE_CLOEXEC);

    // Files are removed by name from wherever this process runs: only
    // absolute names are taken.
    if (grace_end == argv[1] || *grace_end != '\0' || grace_ms < 0 || port_file[0] != '/' || pid_file[0] != '/') {
        report('E', EINVAL);
        return 127;
    }

    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) {
        sigaddset(&blocked, sig);
    }
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    sigset_t child_only;
    sigemptyset(&child_only);
    sigaddset(&child_only, SIGCHLD);
    child_events = ::signalfd(-1, &child_only, SFD_CLOEXEC | SFD_NONBLOCK);

    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || child_events < 0) {
        report('E', errno);
        return 127;
    }

    int exec_pipe[2];
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
        report('E', errno);
        return 127;
    }
    const pid_t self = ::getpid();
    server = ::fork();
    if (server < 0) {
        report('E', errno);
        return 127;
    }
    if (server == 0) run_server(program, argv + 5, self, exec_pipe[1]);
    ::setpgid(server, server);  // either side may come first; EACCES once it has executed
    ::close(exec_pipe[1]);
    int error = 0;
    std::size_t got = 0;
    while (got < sizeof error) {
        const ssize_t n = ::read(exec_pipe[0], reinterpret_cast<char*>(&error) + got, sizeof error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(exec_pipe[0]);
    if (got > 0) {
        while (::waitpid(server, nullptr, 0) < 0 && errno == EINTR) {
        }
        report('E', got == sizeof error ? error : EIO);
        return 127;
    }
    report('P', server);

    // The server's streams stay the server's: their end of file is its end.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        if (null_fd > STDERR_FILENO) ::close(null_fd);
    }

    nimbel::ReaperRecordReader reader;
    for (;;) {
        pollfd fds[2] = {{lifeline_fd, POLLIN, 0}, {child_events, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) shell_gone(grace_ms, port_file, pid_file);
        if (fds[1].revents != 0) {
            drain_child_events();
            if (reap_ended()) {
                const int status = kill_everything();
                // The shell went at the same moment: nobody else removes them.
                if (lifeline_closed(reader)) clean_up(port_file, pid_file);
                report('X', status);
                end_like(status);
            }
        }
        if (fds[0].revents != 0 && lifeline_closed(reader)) shell_gone(grace_ms, port_file, pid_file);
    }
}
