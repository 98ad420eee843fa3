#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

struct pollfd;
#include <optional>

namespace nimbel::sidecar {

struct ReadinessOptions {
    // How long to keep trying, from the start of the wait (monotonic clock).
    std::chrono::milliseconds deadline{std::chrono::seconds(30)};
    // Pause between attempts.
    std::chrono::milliseconds interval{200};
    // When this descriptor becomes readable (or hangs up) the wait ends at
    // once as `interrupted`; nothing is read from it. -1: none.
    int interrupt_fd = -1;
    // Also watch the port file's directory for changes and make an attempt as
    // soon as the file is written, besides the attempts every `interval`.
    // Where the directory cannot be watched (no change notification on its
    // file system, no watches left) the attempts every `interval` alone find
    // the port. False: never watch.
    bool watch_directory = true;
    // Waits like poll(2) between attempts; empty: poll(2) itself. A caller
    // with an event loop passes one that keeps the loop running meanwhile.
    std::function<int(pollfd* fds, std::size_t count, int timeout_ms)> poll;
};

struct ReadinessResult {
    enum class Outcome { ready, timed_out, interrupted };
    Outcome outcome = Outcome::timed_out;
    std::uint16_t port = 0;  // meaningful when ready
};

// Waits until `port_file` names a port on which 127.0.0.1 accepts a TCP
// connection. The first attempt is made at once, then one every `interval`
// and one whenever the file is written; an attempt begun before the deadline
// is carried out in full. Only the file and the port are watched, not the
// server process.
ReadinessResult wait_for_server_port(const std::filesystem::path& port_file,
                                     const ReadinessOptions& options = {});

// One attempt of the wait: the port `port_file` names, when 127.0.0.1
// accepts a connection on it.
std::optional<std::uint16_t> probe_server_port(const std::filesystem::path& port_file);

// One blocking TCP connect to 127.0.0.1:`port`, closed at once with nothing
// sent. Port 0 never succeeds.
bool local_port_accepts(std::uint16_t port);

}  // namespace nimbel::sidecar
