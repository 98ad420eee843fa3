#pragma once

#include "tests/temp_dir.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace nimbel::sidecar::testing {

// Sets (or, given null, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

using TempDir = nimbel::test::TempDir;

// Polls `condition` until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

// A /bin/sh script at `file`, executable.
inline void write_script(const std::filesystem::path& file, const std::string& body) {
    write_file(file, "#!/bin/sh\n" + body);
    ::chmod(file.c_str(), 0755);
}

// The pid written (as decimal text) into `file`, once it is there.
inline std::optional<pid_t> wait_for_pid_file(const std::filesystem::path& file) {
    std::optional<pid_t> pid;
    eventually([&] {
        const std::string text = read_file(file);
        if (text.empty() || text.back() != '\n') return false;
        pid = static_cast<pid_t>(std::stol(text));
        return true;
    });
    return pid;
}

// The process state letter from /proc/<pid>/stat ('R', 'S', 'Z'...), or none
// when there is no such process.
inline std::optional<char> process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    return stat[close + 2];
}

// Gone, or dead and waiting to be reaped by someone else.
inline bool process_gone(pid_t pid) {
    const auto state = process_state(pid);
    return !state || *state == 'Z' || *state == 'X';
}

}  // namespace nimbel::sidecar::testing
