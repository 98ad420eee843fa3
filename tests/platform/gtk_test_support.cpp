#include "tests/platform/gtk_test_support.h"
#include "tests/platform/quiet_session_bus.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace nimbel::test {

namespace {

using Clock = std::chrono::steady_clock;

// The result points into the strings of argv, so that vector must stay alive and unchanged until
// exec. The closing null marks the end of the array, as execve requires.
std::vector<char*> c_argv(std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (auto& arg : argv) out.push_back(arg.data());
    out.push_back(nullptr);
    return out;
}


// One descriptor to set up in the child. A non-empty path takes precedence over source; with
// neither, the child gives up with status 127.
struct FdPlan {
    int target;           // descriptor in the child
    int source = -1;      // dup2 from this descriptor, or
    std::string path;     // open this path
    int flags = 0;
};

// fork + exec with the plan applied; the child gets SIGTERM when this
// process dies, so nothing outlives a test that crashed or timed out.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::vector<FdPlan>& plan) {
    // Both arrays are built before the fork because another thread may hold the allocator's lock
    // at that moment, and a child that then allocated could hang.
    auto args = c_argv(argv);
    auto envp = c_argv(env);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before the prctl call, no signal will follow. The child then has a
        // different parent from the one noted before the fork, and leaves by itself.
        if (::getppid() != parent) ::_exit(127);
        for (const auto& step : plan) {
            int fd = step.source;
            if (!step.path.empty()) fd = ::open(step.path.c_str(), step.flags, 0644);
            if (fd < 0) ::_exit(127);
            // dup2 gives the new descriptor no close-on-exec flag. A descriptor that already has
            // the target number is not duplicated, so its flag is cleared by hand; otherwise exec
            // could close it.
            if (fd != step.target) {
                ::dup2(fd, step.target);
            } else {
                ::fcntl(fd, F_SETFD, 0);
            }
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    // Returns without waiting for exec, so a program that cannot be started shows up later as exit
    // status 127.
    return pid;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    return env;
}

// Reads a line from `fd` within `limit`; nothing on EOF or time-out.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A time-out or an interrupted poll goes back to the loop condition, where the deadline
        // decides.
        if (::poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) continue;
        char c = 0;
        // Reads one byte at a time so that nothing after the newline is taken from the descriptor.
        // A partial line before end of input is dropped.
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return std::nullopt;
}

// Asks with SIGTERM, checks for up to five seconds, then kills. Both ways out collect the child
// with waitpid, so no zombie is left.
void stop_process(pid_t pid) {
    // Covers a member still at -1 because nothing was started. Passed to kill, -1 would signal
    // every process this user may signal, and 0 the whole process group.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        // The condition is tested before the deadline, so a zero limit still gives one test, and
        // there is another after the last sleep. The call can therefore overrun the limit by about
        // one step.
        if (condition()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ------------------------------------------------------------- ChildProcess

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           const std::map<std::string, std::optional<std::string>>& env_changes,
                           const std::filesystem::path& output_dir, bool pipe_stdin) {
    static int counter = 0;
    // The process id and the counter keep file names apart within a shared directory: the second
    // child of process 4242 writes child-4242-2.out and child-4242-2.err.
    const std::string stem = "child-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    out_ = output_dir / (stem + ".out");
    err_ = output_dir / (stem + ".err");

    // A map lets a change replace an inherited entry instead of adding a duplicate. Splitting at
    // the first equals sign keeps later ones in the value: "A=b=c" becomes A with "b=c".
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env_changes) {
        // No value removes the variable, which differs from setting it to an empty string.
        if (value) env[name] = *value;
        else env.erase(name);
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);

    int stdin_pipe[2] = {-1, -1};
    std::vector<FdPlan> plan;
    if (pipe_stdin) {
        // Close-on-exec keeps the write end out of this child and of those started later. A child
        // that held it would keep the pipe open, and closing it here would not produce end of
        // input.
        if (::pipe2(stdin_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        plan.push_back(FdPlan{0, stdin_pipe[0], {}, 0});
    } else {
        plan.push_back(FdPlan{0, -1, "/dev/null", O_RDONLY});
    }
    plan.push_back(FdPlan{1, -1, out_.string(), O_WRONLY | O_CREAT | O_TRUNC});
    plan.push_back(FdPlan{2, -1, err_.string(), O_WRONLY | O_CREAT | O_TRUNC});
    pid_ = spawn(std::move(argv), std::move(env_strings), plan);
    // The read end now belongs to the child; this process keeps the write end, and closing that is
    // how a test signals end of input.
    if (pipe_stdin) {
        ::close(stdin_pipe[0]);
        stdin_fd_ = stdin_pipe[1];
    }
}

ChildProcess::~ChildProcess() {
    close_stdin();
    // Once the exit status has been collected, the system may give the same process id to another
    // process, so no signal is sent then.
    if (!status_) stop_process(pid_);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    // A child can be collected just once, so the status is kept and later calls return it without
    // asking the system again.
    if (status_) return status_;
    int status = 0;
    const bool done = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit,
                                 std::chrono::milliseconds(10));
    if (!done) return std::nullopt;
    // Death by a signal is reported the way shells do it: SIGTERM, number 15, gives 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

void ChildProcess::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    // Resetting to -1 makes a repeated call harmless, as when the destructor runs after a test has
    // closed the input itself.
    stdin_fd_ = -1;
}

std::string ChildProcess::stdout_text() const { return read_file(out_); }
std::string ChildProcess::stderr_text() const { return read_file(err_); }

// ----------------------------------------------------------- DesktopSession

DesktopSession::DesktopSession() {
    std::string pattern = "/tmp/nimbel-gtk-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* sub : {"home", "data", "config", "cache", "run"}) std::filesystem::create_directories(root_ / sub);
    ::chmod((root_ / "run").c_str(), 0700);

    // Xvfb on a display number nobody holds: -displayfd reports the number
    // once the server accepts clients, or closes when it gave up.
    for (int attempt = 0; attempt < 60 && display_.empty(); ++attempt) {
        const int number = 300 + static_cast<int>((::getpid() * 7 + attempt * 13) % 2000);
        if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> argv = {"/usr/bin/Xvfb", ":" + std::to_string(number), "-screen", "0",
                                         "1920x1080x24", "-nolisten", "tcp", "-displayfd", "3"};
        const pid_t pid = spawn(argv, current_environment(),
                                {FdPlan{1, -1, "/dev/null", O_WRONLY}, FdPlan{2, -1, "/dev/null", O_WRONLY},
                                 FdPlan{3, fds[1], {}, 0}});
        ::close(fds[1]);
        auto reported = read_line(fds[0], std::chrono::seconds(30));
        ::close(fds[0]);
        if (reported && *reported == std::to_string(number)) {
            xvfb_ = pid;
            display_ = ":" + std::to_string(number);
        } else {
            stop_process(pid);
        }
    }
    if (display_.empty()) throw std::runtime_error("no free X display");

    {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        // The socket in the session's own directory, removed with it; a bus
        // that starts nothing on request.
        std::vector<std::string> argv = {"/usr/bin/dbus-daemon", test::quiet_session_bus_config(root_ / "run"),
                                         "--nofork", "--print-address=1", "--nopidfile"};
        dbus_ = spawn(argv, current_environment(),
                      {FdPlan{1, fds[1], {}, 0}, FdPlan{2, -1, "/dev/null", O_WRONLY}});
        ::close(fds[1]);
        auto address = read_line(fds[0], std::chrono::seconds(30));
        ::close(fds[0]);
        if (!address) throw std::runtime_error("dbus-daemon printed no address");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    }

    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::unsetenv("APPIMAGE");
    ::unsetenv("APPDIR");
}

DesktopSession::~DesktopSession() {
    // The bus and the display stop before the directory is removed, since the bus socket lives
    // inside it.
    stop_process(dbus_);
    stop_process(xvfb_);
    // The overload that takes an error code is used so that a failed removal does not throw out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

namespace {
// Does not own the session; it is set while DesktopEnvironment holds one and is null before and
// after.
DesktopSession* current_session = nullptr;
}

void DesktopEnvironment::SetUp() {
    session_ = std::make_unique<DesktopSession>();
    current_session = session_.get();
}

void DesktopEnvironment::TearDown() {
    // Cleared before the session is destroyed, so a late call to desktop_session gets the
    // exception below and not a dangling reference.
    current_session = nullptr;
    session_.reset();
}

DesktopSession& desktop_session() {
    if (current_session == nullptr) throw std::logic_error("no DesktopEnvironment registered in this test binary");
    return *current_session;
}

// ----------------------------------------------------------- HttpTestServer

HttpTestServer::HttpTestServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname reads the number back for url().
    address.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        throw std::runtime_error("cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread starts last, when the socket is listening and port_ is set, because serve() uses
    // the members straight away.
    thread_ = std::thread([this] { serve(); });
}

HttpTestServer::~HttpTestServer() {
    {
        // The flag is set before the shutdown wakes the thread, so the thread finds it on its next
        // check. The socket is closed after the join, when the thread no longer uses it.
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
}

void HttpTestServer::add_page(const std::string& path, Page page) {
    std::lock_guard<std::mutex> guard(lock_);
    // An existing path is replaced, and pages may be added while the server is running.
    pages_[path] = std::move(page);
}

std::string HttpTestServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy made under the lock, so the caller can walk it while the thread records more.
std::vector<std::string> HttpTestServer::requested_paths() const {
    std::lock_guard<std::mutex> guard(lock_);
    return paths_;
}

bool HttpTestServer::was_requested(const std::string& path) const {
    // Takes no lock here, because requested_paths() locks the same non-recursive mutex. The
    // comparison is exact, query string included.
    for (const auto& p : requested_paths()) {
        if (p == path) return true;
    }
    return false;
}

std::vector<std::string> HttpTestServer::request_heads() const {
    std::lock_guard<std::mutex> guard(lock_);
    return heads_;
}

// Serves one client at a time on its own thread; further connections wait in the listen queue
// until the current answer is sent.
void HttpTestServer::serve() {
    while (true) {
        pollfd p{listen_fd_, POLLIN, 0};
        // Waits at most 100 ms, so a stop request is noticed even if nothing wakes the poll.
        const int ready = ::poll(&p, 1, 100);
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopping_) return;
        }
        if (ready <= 0) continue;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;

        std::string head;
        char buffer[4096];
        // Reads up to the blank line that ends the request head. A client that stays silent for
        // five seconds or closes early ends the loop, and whatever has arrived is used.
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd c{client, POLLIN, 0};
            if (::poll(&c, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        std::string path;
        {
            std::istringstream line(head.substr(0, head.find("\r\n")));
            std::string method;
            // "GET /a?b HTTP/1.1" gives the path "/a?b", so a page must be registered with its
            // query. An empty request leaves the path empty; it is not recorded.
            line >> method >> path;
        }
        Page page;
        bool found = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!path.empty()) {
                paths_.push_back(path);
                heads_.push_back(head);
            }
            const auto it = pages_.find(path);
            if (it != pages_.end()) {
                // The page is copied so that the slow sending below happens without holding the
                // lock.
                page = it->second;
                found = true;
            }
        }
        std::string response = found ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.0 404 Not Found\r\n";
        if (!found) page.body = "not found";
        response += "Content-Type: " + page.content_type + "\r\n";
        response += "Content-Length: " + std::to_string(page.body.size()) + "\r\n";
        response += "Cache-Control: no-store\r\n";
        for (const auto& header : page.extra_headers) response += header + "\r\n";
        response += "Connection: close\r\n\r\n" + page.body;
        std::size_t sent = 0;
        while (sent < response.size()) {
            // send may accept just part of the data, so the loop continues from what was sent.
            // MSG_NOSIGNAL turns a closed connection into an error result; without it, SIGPIPE
            // could end the test process.
            const ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(client);
    }
}

}  // namespace nimbel::test
