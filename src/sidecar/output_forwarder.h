#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/common/result.h"
#include "src/common/unique_fd.h"
#include "src/sidecar/recent_lines.h"

namespace nimbel::sidecar {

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

// How the controller starts a forwarding thread; tests substitute their own.
using ForwarderStarter = std::function<Status(UniqueFd source, int target_fd, UniqueFd writer_exit)>;

}  // namespace nimbel::sidecar
