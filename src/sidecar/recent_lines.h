#pragma once

// The last few lines a server wrote to its standard error, kept as they
// were relayed (steering characters already written as visible escapes),
// each cut to a bounded length: what the shell can show of why a server
// stopped. Filled by the relaying thread, read by whoever collects the
// server's exit; any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nimbel::sidecar {

class RecentLines {
public:
    static constexpr std::size_t max_lines = 5;
    // Longer lines keep their first bytes (whole characters) and "…".
    static constexpr std::size_t max_line_bytes = 240;

    // One relayed line, without the relay's prefix and newline. Blank lines
    // are left out: they would push out the lines that say something.
    void add(std::string_view line);
    // The relay has ended: nothing more comes.
    void finish() noexcept;
    // Waits until the relay has ended, for at most `limit`; whether it has.
    bool wait_finished(std::chrono::milliseconds limit);
    // The lines kept, oldest first.
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable finished_cv_;
    std::deque<std::string> lines_;  // guarded by mutex_
    bool finished_ = false;          // guarded by mutex_
};

}  // namespace nimbel::sidecar
