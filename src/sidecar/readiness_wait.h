#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/unique_fd.h"

namespace nimbel::sidecar {

// The port the server wrote: UTF-8 text, Unicode White_Space allowed around
// it, one optional leading "+", then only the digits 0-9 (leading zeros
// allowed), at most 65535. Anything else is no port.
std::optional<std::uint16_t> parse_port_text(std::string_view bytes);

// The longest port file that can hold a port; a longer one holds none.
inline constexpr std::size_t port_file_max_bytes = 256;

// Reads the file and parses it. A missing or unreadable file, anything but a
// regular file, and a file longer than `port_file_max_bytes` are no port.
std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file);

struct ReadinessOptions {
    // How long to keep trying, from the start of the wait (monotonic clock).
    std::chrono::milliseconds deadline{std::chrono::seconds(30)};
    // Pause between attempts.
    std::chrono::milliseconds interval{200};
    // Also watch the port file's directory for changes and make an attempt as
    // soon as the file is written, besides the attempts every `interval`.
    // Where the directory cannot be watched (no change notification on its
    // file system, no watches left) the attempts every `interval` alone find
    // the port. False: never watch.
    bool watch_directory = true;
    // How long one connection attempt may take (never past the deadline):
    // one that has no outcome by then (a listener that never accepts, its
    // backlog full) has failed.
    std::chrono::milliseconds connect_timeout{1000};
};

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

// A TCP connection to 127.0.0.1:`port`, begun without blocking and closed,
// with nothing sent, as soon as its outcome is known. Port 0 is refused.
class LoopbackConnect {
public:
    enum class State { accepted, refused, pending };
    explicit LoopbackConnect(std::uint16_t port);

    State state() const noexcept { return state_; }
    // While pending: becomes writable once the outcome is known.
    int fd() const noexcept { return fd_.get(); }
    // Looks again, without blocking: the outcome, or still pending.
    State update();

private:
    nimbel::UniqueFd fd_;
    State state_ = State::refused;
};

// The attempts of the wait for the server's port, each one without blocking,
// for a caller that waits in its own event loop. An attempt reads the port file, checks
// that the port's listener belongs to the server's process group, and
// connects to it; when the connection is under way it is finished later,
// once fd() is readable, or given up.
class ServerPortProbe {
public:
    enum class Outcome { ready, not_ready, pending };

    explicit ServerPortProbe(std::filesystem::path port_file);

    // Readable while the pending attempt's connection has an outcome. The
    // same descriptor for the probe's whole life; -1 when none could be made,
    // in which case an attempt whose connection does not complete at once
    // counts as failed.
    int fd() const noexcept { return epoll_.get(); }

    // Begins an attempt for the server whose process group is `group`,
    // giving up any attempt still pending.
    Outcome begin(pid_t group);
    // Carries the pending attempt on (once fd() was readable): its outcome,
    // or pending while the connection has none yet.
    Outcome resume();
    // Gives up the pending attempt: it has failed.
    void abandon();
    bool pending() const noexcept { return connect_.has_value(); }
    // The port of the last attempt that ended ready.
    std::uint16_t port() const noexcept { return port_; }
    // The line that follows a wait that ran out of time, naming the port the
    // last attempt read and why it was not taken: "[sidecar] port 41234 read
    // from F was refused: " and "no listener of the group on 127.0.0.1:PORT",
    // "a socket of pid N outside its group", "connection refused", ...
    // (listener_owner.h); or "[sidecar] no port was read from F".
    std::string refusal_line() const;

private:
    Outcome settle();

    std::filesystem::path port_file_;
    nimbel::UniqueFd epoll_;
    std::optional<LoopbackConnect> connect_;
    std::uint16_t port_ = 0;
    pid_t group_ = 0;
    std::uint16_t trying_ = 0;
    std::uint16_t port_read_ = 0;
    std::string refusal_;
};

}  // namespace nimbel::sidecar
