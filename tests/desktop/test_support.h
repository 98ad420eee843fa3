#pragma once

#include "tests/temp_dir.h"

// Helpers for the desktop tests: temporary directories, child processes, and
// a private session bus with a recording notification service.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbel::desktop::test_support {

using namespace std::chrono_literals;

// Polls `condition` until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s);

std::string read_file(const std::filesystem::path& path);

using TempDir = nimbel::test::TempDir;

struct SpawnOptions {
    std::vector<std::string> argv;
    // Variables to set (a value) or remove (nothing) in the child.
    std::map<std::string, std::optional<std::string>> environment;
    bool pipe_stdout = false;
    std::filesystem::path stdout_file;  // empty: inherited (or the pipe)
    std::filesystem::path stderr_file;  // empty: inherited
};

class ChildProcess {
public:
    explicit ChildProcess(const SpawnOptions& options);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // One line of the child's piped stdout, without its line feed; nothing
    // when none arrives within `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // Waits for the exit and returns the wait status; nothing after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void terminate();

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    bool reaped_ = false;
    std::string pending_;
};

// dbus-daemon --session on a private socket in a directory of its own,
// stopped and removed on destruction.
class PrivateBus {
public:
    PrivateBus();
    const std::string& address() const { return address_; }

private:
    TempDir socket_dir_;
    ChildProcess daemon_;
    std::string address_;
};

// notification_recorder.py on a bus; waits until it owns its name.
class NotificationRecorder {
public:
    NotificationRecorder(const std::string& bus_address, const std::filesystem::path& directory,
                         const std::string& mode = "reply", const std::string& capabilities = "body");

    std::vector<nlohmann::json> events() const;
    std::vector<nlohmann::json> notify_calls() const;
    // Waits until at least `count` Notify calls were recorded.
    bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit = 30s) const;
    bool wait_for_gone(const std::string& unique_name, std::chrono::milliseconds limit = 30s) const;
    // In "hold" mode: lets the held calls be answered.
    void release() const;

private:
    std::filesystem::path log_;
    std::filesystem::path release_file_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace nimbel::desktop::test_support
