#pragma once

#include "tests/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "src/common/fd_io.h"

namespace nimbel::tray::testing {

using TempDir = nimbel::test::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Sends everything written to file descriptor 2 into a file while it lives.
class StderrCapture {
public:
    StderrCapture() : file_(dir_.path() / "stderr") {
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Everything written so far (the shell's lines reach the descriptor
    // through a writer thread: what is queued is waited for).
    std::string text() const {
        if (saved_ >= 0) nimbel::flush_stderr_lines(std::chrono::seconds(30));
        return read_file(file_);
    }
    void restore() {
        if (saved_ >= 0) {
            nimbel::flush_stderr_lines(std::chrono::seconds(30));
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }

private:
    TempDir dir_;
    std::filesystem::path file_;
    int saved_ = -1;
};

// Polls `condition` until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace nimbel::tray::testing
