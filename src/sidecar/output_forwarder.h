#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.h"
#include "src/common/unique_fd.h"

namespace nimbel::sidecar {

// Splits a byte stream into lines. A line ends at "\n"; one "\r" right before
// the "\n" is dropped. A line longer than `max_line_bytes` is handed out in
// pieces of at most that many bytes, each cut placed before a UTF-8 lead byte
// when one lies within the last three bytes, so that well-formed characters are
// not broken apart. This bounds the memory held for a single line.
class LineSplitter {
public:
    static constexpr std::size_t default_max_line_bytes = 64 * 1024;

    explicit LineSplitter(std::size_t max_line_bytes = default_max_line_bytes);

    // Adds bytes and returns the lines (or pieces of long lines) now complete.
    std::vector<std::string> feed(std::string_view bytes);
    // End of stream: what is left, without a terminator, is the last line.
    std::vector<std::string> finish();

    // Bytes held back waiting for the rest of their line.
    std::size_t pending_bytes() const noexcept { return pending_.size(); }

private:
    std::size_t max_line_bytes_;
    std::string pending_;
};

// The last few lines a server wrote to its standard error, kept as they
// were relayed (steering characters already written as visible escapes),
// each cut to a bounded length: what the shell can show of why a server
// stopped. Filled by the relaying thread, read by whoever collects the
// server's exit; any thread.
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

// Every relayed server line starts with this.
inline constexpr std::string_view server_line_prefix = "[nimbel-server] ";

// One server line as the shell writes it: the prefix, the line and "\n".
// Ill-formed UTF-8 is replaced by U+FFFD, and characters that would steer
// the terminal or the reading of the line (escape sequences, a carriage
// return over the prefix, bidirectional overrides) are written as visible
// escapes such as "\x1b".
std::string relayed_line(std::string_view line);

// Relays the server's output stream `source` into the shell's `target_fd`
// until end of stream (or a read error), then closes `source`. When
// `writer_exit` (a pidfd of the process whose end ends the server's run) is
// given and becomes readable, what is still in the pipe is relayed for at
// most `drain_time` and the relay ends there, even though something the
// server left may still hold the pipe open.
//
// Each line goes out as relayed_line makes it, in one write(2) (resumed
// after EINTR or a partial write). Lines longer than
// LineSplitter::default_max_line_bytes go out as several prefixed lines.
// A failing write to `target_fd` is ignored and reading goes on, so the
// server never blocks on a full pipe or gets a broken pipe because of the
// shell's own output. SIGPIPE is blocked in the calling thread.
//
// With `recent`, each line relayed is also added to it (as written, without
// the prefix), and it is finished when the relay ends.
inline constexpr std::chrono::milliseconds drain_time{1000};
void forward_lines(UniqueFd source, int target_fd, UniqueFd writer_exit = UniqueFd(),
                   std::shared_ptr<RecentLines> recent = nullptr) noexcept;

// Starts forward_lines on a detached thread that has every signal blocked
// (signals to the shell are for its main thread). On failure `source` is
// closed and the error text is returned.
Status start_forwarding_thread(UniqueFd source, int target_fd, UniqueFd writer_exit = UniqueFd(),
                               std::shared_ptr<RecentLines> recent = nullptr);

}  // namespace nimbel::sidecar
