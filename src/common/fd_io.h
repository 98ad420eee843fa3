#pragma once

#include <chrono>
#include <string_view>

namespace nimbel {

struct LimitedLineKind;

// Writes all of `data` to `fd`, resuming after EINTR and partial writes.
// Returns 0, or the errno value of the write that failed.
int write_all(int fd, std::string_view data) noexcept;

// The shell's own lines to standard error. A line (with its "\n") is
// queued for a writer thread that writes each in one go, so lines from
// different threads never interleave and no caller waits for a reader of
// standard error that stalls; when the queue is full the line is dropped
// and counted (see QueuedLineWriter). Failures are ignored.
void write_stderr_line(std::string_view line) noexcept;

// The same for a kind of line that a page or the server can cause, through
// the kind's rate limit.
void write_stderr_line_limited(LimitedLineKind& kind, std::string_view line) noexcept;

// Everything queued, then `line`, written in full before this returns, for
// the line a process ends with.
void write_final_stderr_line(std::string_view line) noexcept;

// Waits until every queued line is written, at most `limit`.
void flush_stderr_lines(std::chrono::milliseconds limit) noexcept;

}  // namespace nimbel
