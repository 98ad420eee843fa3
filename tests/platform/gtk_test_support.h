#pragma once

// Helpers for the GTK application-layer tests: a private X display (Xvfb) and
// session bus per test process, a scratch home, a tiny HTTP server, child
// processes with captured output, and polling with deadlines.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbel::test {

// Polls `condition` until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// A child process with its standard output and error captured to files.
class ChildProcess {
public:
    ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::optional<std::string>>& env_changes,
                 const std::filesystem::path& output_dir, bool pipe_stdin = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the exit; nothing when it did not exit within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    void close_stdin();
    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::filesystem::path out_;
    std::filesystem::path err_;
    std::optional<int> status_;
};

// A private desktop for the whole test process: Xvfb on a display number of
// its own, a session dbus-daemon, and a scratch HOME / XDG directories. The
// environment of this process is pointed at them.
class DesktopSession {
public:
    DesktopSession();
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    const std::string& display() const { return display_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data_home() const { return root_ / "data"; }

private:
    std::filesystem::path root_;
    std::string display_;
    pid_t xvfb_ = -1;
    pid_t dbus_ = -1;
};

// Owns the session of a test binary: register it in the test's source with
//   const auto* desktop = ::testing::AddGlobalTestEnvironment(new nimbel::test::DesktopEnvironment);
class DesktopEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    std::unique_ptr<DesktopSession> session_;
};

// The session of this test process (DesktopEnvironment must be registered).
DesktopSession& desktop_session();

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// A one-thread HTTP/1.0 server on 127.0.0.1 answering every request from a
// table of paths; records the request lines and headers it received.
class HttpTestServer {
public:
    struct Page {
        std::string body;
        std::string content_type = "text/html; charset=utf-8";
        std::vector<std::string> extra_headers{};
    };

    HttpTestServer();
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    void add_page(const std::string& path, Page page);
    unsigned short port() const { return port_; }
    std::string url(const std::string& path) const;
    // Request paths in the order received.
    std::vector<std::string> requested_paths() const;
    bool was_requested(const std::string& path) const;
    // Raw request heads in the order received.
    std::vector<std::string> request_heads() const;

private:
    void serve();
    int listen_fd_ = -1;
    unsigned short port_ = 0;
    mutable std::mutex lock_;
    std::map<std::string, Page> pages_;
    std::vector<std::string> paths_;
    std::vector<std::string> heads_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace nimbel::test
