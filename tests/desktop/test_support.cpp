#include "tests/desktop/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace nimbel::desktop::test_support {

// The condition is tested before the clock, so it runs at least once even with a zero limit and
// once more after the last sleep. The call can overrun the limit by one sleep plus the time the
// condition takes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// A file that does not exist gives an empty string, not an error. Polling the recorder's log
// depends on this, since the log may not exist yet right after the start.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

ChildProcess::ChildProcess(const SpawnOptions& options) {
    std::map<std::string, std::string> environment;
    // The parent's variables go into a map first, so that an override replaces the inherited value
    // instead of adding a second entry with the same name.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // Splits at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c".
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        environment[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    for (const auto& [name, value] : options.environment) {
        if (value) {
            environment[name] = *value;
        } else {
            environment.erase(name);
        }
    }
    // All strings are built before any pointer is taken. Growing the vector moves the strings, and
    // pointers into short ones would then dangle.
    std::vector<std::string> env_text;
    for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (options.pipe_stdout) {
        // Close-on-exec drops both original ends in the child, while the copy that dup2 makes on
        // stdout stays open. It also keeps the ends out of children started later, which could
        // otherwise hold the pipe open.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    } else if (!options.stdout_file.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdout_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (!options.stderr_file.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // The first argument is used as a path, with no search through PATH. The error comes back as
    // the return value, not in errno.
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or reading would not see end of file after the child
    // exits.
    if (options.pipe_stdout) {
        ::close(pipe_fds[1]);
        stdout_fd_ = pipe_fds[0];
    }
    // The destructor does not run when the constructor throws, so the read end is closed by hand
    // here.
    if (rc != 0) {
        if (stdout_fd_ >= 0) ::close(stdout_fd_);
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess() {
    terminate();
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

void ChildProcess::terminate() {
    // After reaping, the process id may belong to another process, so it must not be signalled
    // again.
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // A polite stop gets 10s before the forced one. Both waits also reap the child, so that no
    // zombie is left.
    if (!wait(10s)) {
        ::kill(pid_, SIGKILL);
        wait(10s);
    }
}

// Bytes after the first line feed stay in pending_ for the next call: reading "a\nbc" returns "a"
// and keeps "bc".
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stdout_fd_ < 0) return std::nullopt;
        pollfd watch{stdout_fd_, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the top, where the time left is worked
        // out afresh, so interruptions do not extend the limit.
        if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[512];
        const ssize_t got = ::read(stdout_fd_, buffer, sizeof buffer);
        // End of file or an error ends the search; an unfinished last line is not returned.
        if (got <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

// The exit status is handed out once: after a successful wait, later calls return nothing at once.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (reaped_) return std::nullopt;
    int status = 0;
    const bool done = wait_until(
        [&] {
            // Checks without blocking, so the limit is kept. An error other than an interruption
            // also ends the polling, since repeating the call would not help.
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            return got == pid_ || (got < 0 && errno != EINTR);
        },
        limit);
    if (!done) return std::nullopt;
    reaped_ = true;
    return status;
}

namespace {

// The socket goes to `socket_dir`: the session configuration's own place
// is /tmp, where a stopped daemon leaves its socket behind.
SpawnOptions bus_daemon_options(const std::filesystem::path& socket_dir) {
    SpawnOptions options;
    // --nofork keeps the daemon as the direct child, so the stored process id is the one to
    // signal. The address goes to descriptor 1, which is the pipe.
    options.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1", "--nopidfile",
                    "--address=unix:dir=" + socket_dir.native()};
    options.pipe_stdout = true;
    return options;
}

std::vector<nlohmann::json> read_events(const std::filesystem::path& log) {
    std::vector<nlohmann::json> events;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        // The recorder may be in the middle of writing the last line. With exceptions turned off,
        // a partial line parses to a discarded value and is skipped; a later poll reads it whole.
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (!event.is_discarded()) events.push_back(std::move(event));
    }
    return events;
}

}  // namespace

// The socket directory is declared before the daemon, so it exists when the daemon starts and is
// removed after the daemon has stopped.
PrivateBus::PrivateBus() : daemon_(bus_daemon_options(socket_dir_.path())) {
    auto line = daemon_.read_line(30s);
    if (!line || line->empty()) throw std::runtime_error("dbus-daemon printed no address");
    address_ = *line;
}

NotificationRecorder::NotificationRecorder(const std::string& bus_address, const std::filesystem::path& directory,
                                           const std::string& mode, const std::string& capabilities)
    : log_(directory / "recorder.log"), release_file_(directory / "recorder.release") {
    SpawnOptions options;
    options.argv = {"/usr/bin/python3", std::string(NIMBEL_SOURCE_DIR) + "/tests/desktop/notification_recorder.py",
                    "--address", bus_address, "--log", log_.native(), "--mode", mode,
                    "--release", release_file_.native(), "--capabilities", capabilities};
    process_ = std::make_unique<ChildProcess>(options);
    const bool ready = wait_until([&] {
        for (const auto& event : events()) {
            if (event.value("event", "") == "ready") return true;
        }
        return false;
    });
    // Throwing here still destroys process_, which stops the script.
    if (!ready) throw std::runtime_error("the notification recorder did not take its name");
}

std::vector<nlohmann::json> NotificationRecorder::events() const { return read_events(log_); }

std::vector<nlohmann::json> NotificationRecorder::notify_calls() const {
    std::vector<nlohmann::json> calls;
    for (auto& event : events()) {
        if (event.value("event", "") == "notify") calls.push_back(event);
    }
    return calls;
}

bool NotificationRecorder::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const {
    return wait_until([&] { return notify_calls().size() >= count; }, limit);
}

// A bus does not reuse a unique name such as ":1.5" during its lifetime, so a match cannot belong
// to a later connection.
bool NotificationRecorder::wait_for_gone(const std::string& unique_name, std::chrono::milliseconds limit) const {
    return wait_until(
        [&] {
            for (const auto& event : events()) {
                if (event.value("event", "") == "gone" && event.value("name", "") == unique_name) return true;
            }
            return false;
        },
        limit);
}

// The temporary stream is closed at the end of the statement, so the text is on disk when this
// returns.
void NotificationRecorder::release() const { std::ofstream(release_file_) << "go"; }

}  // namespace nimbel::desktop::test_support
