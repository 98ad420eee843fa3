#pragma once

#include <sys/types.h>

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
    // Waits like poll(2) between attempts and while a connection attempt is
    // under way; empty: poll(2) itself. A caller with an event loop passes
    // one that keeps the loop running meanwhile.
    std::function<int(pollfd* fds, std::size_t count, int timeout_ms)> poll;
    // How long one connection attempt may take (never past the deadline):
    // one that has no outcome by then (a listener that never accepts, its
    // backlog full) has failed.
    std::chrono::milliseconds connect_timeout{1000};
};

struct ReadinessResult {
    enum class Outcome { ready, timed_out, interrupted };
    Outcome outcome = Outcome::timed_out;
    std::uint16_t port = 0;  // meaningful when ready
    // When timed out: the port the last attempt read (0: none), and why it
    // was refused (empty: it was not tried).
    std::uint16_t port_read = 0;
    std::string refusal;
};

// The line that follows a wait that timed out: "[sidecar] port 41234 read
// from F was refused: connection refused", or "[sidecar] no port was read
// from F".
std::string readiness_refusal_line(const ReadinessResult& result, const std::filesystem::path& port_file);

// Waits until `port_file` names a port on which 127.0.0.1 accepts a TCP
// connection and whose listening socket is this user's, open in a process of
// process group `server_group` (the server's), and nobody else's. The first attempt is made
// at once, then one every `interval` and one whenever the file is written;
// an attempt ends at its connection time-out or at the deadline, whichever
// comes first. Only the file, the port and the listener's owner are watched,
// not the server process.
ReadinessResult wait_for_server_port(const std::filesystem::path& port_file, pid_t server_group,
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

// True when 127.0.0.1:`port` accepts a connection within `timeout`.
bool local_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout);

// The attempts of the wait, each one without blocking, for callers that wait
// in their own way (an event loop). An attempt reads the port file, checks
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
    // The port the last attempt read (0: none could be read), and why it was
    // not taken: "no listener of the group on 127.0.0.1:PORT", "a socket of
    // pid N outside its group", "connection refused", ... (listener_owner.h).
    std::uint16_t port_read() const noexcept { return port_read_; }
    const std::string& refusal() const noexcept { return refusal_; }
    // The line for a wait that ran out of time, as readiness_refusal_line.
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
