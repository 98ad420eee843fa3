#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "src/common/unique_fd.h"

struct pollfd;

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

// Tells when a port file may have been written: an inotify watch on the
// file's directory. Where the directory cannot be watched (no change
// notification on its file system, no watches left) it has no descriptor and
// never tells; whoever uses it keeps its own periodic attempts for that.
class PortFileWatch {
public:
    PortFileWatch() = default;  // watches nothing
    explicit PortFileWatch(const std::filesystem::path& port_file);

    // Readable when events are queued; -1 without a watch. It stays open
    // for the watch's life, also once it has ended.
    int fd() const noexcept { return fd_.get(); }
    // Reads every queued event; true when one of them names the port file
    // (or the queue overflowed, which may have lost such an event).
    bool drain();
    // The directory went away or the descriptor failed: nothing more comes.
    bool ended() const noexcept { return ended_; }

private:
    std::string name_;
    nimbel::UniqueFd fd_;
    bool ended_ = false;
};

// One attempt of the wait: the port `port_file` names, when 127.0.0.1
// accepts a connection on it.
std::optional<std::uint16_t> probe_server_port(const std::filesystem::path& port_file);

// One blocking TCP connect to 127.0.0.1:`port`, closed at once with nothing
// sent. Port 0 never succeeds.
bool local_port_accepts(std::uint16_t port);

}  // namespace nimbel::sidecar
