#pragma once

#include <string_view>

namespace nimbel {

// Writes all of `data` to `fd`, resuming after EINTR and partial writes.
// Returns 0, or the errno value of the write that failed.
int write_all(int fd, std::string_view data) noexcept;

// One line to standard error with as few writes as the kernel allows, so
// lines from different threads do not interleave. Failures are ignored.
void write_stderr_line(std::string_view line) noexcept;

}  // namespace nimbel
