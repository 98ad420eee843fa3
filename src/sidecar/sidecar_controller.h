#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/common/result.h"
#include "src/sidecar/process_spawn.h"
#include "src/sidecar/shutdown_signal.h"

namespace nimbel::sidecar {

class SidecarProcess;
class RecentLines;

// Removes a file that an earlier server left behind. A file that is not
// there (nor any directory on its way) is fine; any other failure leaves
// it in place and is reported as "failed to remove the stale file <path>"
// followed by ": " and the system's description, the start it belongs to
// failing: whatever the file says would be taken for the new server's.
Status remove_stale_file(const std::filesystem::path& file);

// Where and how the local server is run.
struct ServerSettings {
    std::filesystem::path php;         // the interpreter, run directly
    std::filesystem::path server_dir;  // working directory
    std::filesystem::path data_dir;
    std::filesystem::path port_file;
    std::string app_version;
    std::optional<std::string> release_target;
};

// Release target handed to the server when the build names none.
inline constexpr const char* unknown_release_target = "unknown";

// The server command: `php` "artisan" "app:serve-local-api" "--port-file"
// <port file>, in `server_dir`, with `inherited` ("NAME=value" entries) plus
// NIMBEL_DATA_DIR, NIMBEL_APP_VERSION and NIMBEL_RELEASE_TARGET, which
// replace inherited entries of the same names. Fails with
// "non-utf8 data dir path" when the port file or the data directory path is
// not valid UTF-8.
Result<SpawnRequest> build_server_command(const ServerSettings& settings,
                                          const std::vector<std::string>& inherited);

// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// How the controller starts a forwarding thread (start_forwarding_thread,
// output_forwarder.h); tests substitute their own.
using ForwarderStarter = std::function<Status(UniqueFd source, int target_fd, UniqueFd writer_exit)>;

// Starts the server process and one forwarding thread for each of its output
// streams (standard output to our fd 1, standard error to our fd 2).
//
// Throws nimbel::StartupError:
//  - "failed to spawn the php interpreter" with the system's error text when
//    the process cannot be started;
//  - "failed to spawn thread" with the error text when a forwarding thread
//    cannot be started; the server's process group has then been killed and
//    the interpreter reaped, so nothing is left running.
std::unique_ptr<SidecarProcess> start_server(const SpawnRequest& command, const ForwarderStarter& start_forwarder);

// How a server that stopped on its own ended: its wait status, when one was
// collected, and the last few lines it wrote to its standard error (as
// relayed, see RecentLines), oldest first. With `reaper_lost` it was its
// reaper that ended while the server ran (killed, as an out-of-memory kill
// would), and the status is the reaper's; the server's group has been killed
// then.
struct ServerExit {
    std::optional<int> wait_status;
    std::vector<std::string> last_error_lines;
    bool reaper_lost = false;
};

// The one line written to standard error when the local server stopped on
// its own, from its wait status (none: it could not be collected), without
// a line feed: "[sidecar] nimbel-server exited with status 1",
// "[sidecar] nimbel-server was killed by signal 9 (SIGKILL)",
// "[sidecar] nimbel-server stopped". With `reaper_lost` the status is the
// reaper's, which ended while the server ran, and the line names it:
// "[sidecar] nimbel-server-reaper was killed by signal 9 (SIGKILL)".
std::string describe_server_exit(std::optional<int> wait_status, bool reaper_lost = false);

// Owns the one local server process of a run: starts it in a process group
// of its own, relays its output, notices when it exits, starts it again on
// request, and stops the whole group on shutdown (or when the last reference
// goes away).
class SidecarController final : public ShutdownSignal, public std::enable_shared_from_this<SidecarController> {
public:
    // Starts the server. Throws nimbel::StartupError with the fatal message
    // ("failed to remove the stale file ...", "non-utf8 data dir path",
    // "failed to spawn the php interpreter", "failed to spawn thread") when
    // it cannot.
    static std::shared_ptr<SidecarController> spawn(const std::filesystem::path& php,
                                                    const std::filesystem::path& server_dir,
                                                    const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& port_file,
                                                    const std::string& app_version,
                                                    const std::optional<std::string>& release_target);

    // How long a stopped server has between SIGTERM and SIGKILL.
    static constexpr std::chrono::milliseconds stop_grace{1500};
    // How long an exit waits for the last lines of the server's standard error.
    static constexpr std::chrono::milliseconds error_relay_wait{1500};
    // How long its reaper then has to end, before it is killed as well.
    static constexpr std::chrono::milliseconds reaper_end_bound{3000};

    ~SidecarController() override;
    SidecarController(const SidecarController&) = delete;
    SidecarController& operator=(const SidecarController&) = delete;

    // SIGTERM to the server's group, up to 1.5 s of grace (ended by the
    // server's exit), SIGKILL to the group, reap (a reaper that has not
    // ended 3 s later is killed), delete the port and pid files. Any thread, any number of times; only the first call finds a
    // process to stop. Nothing starts a server after it.
    void shutdown();
    // Its first step alone: nothing starts a server from now on, and the
    // running one's group gets its SIGTERM, without waiting. A later
    // shutdown() sends no second SIGTERM and counts the grace from this one.
    void begin_shutdown();
    bool is_shutting_down() const override;
    bool wait_or_stop(std::chrono::nanoseconds timeout) override;

    // From now on a server that exits on its own is taken care of at once:
    // SIGKILL to its group (whatever it left behind), reaped, the port and
    // pid files deleted, the endpoint cleared, and then `listener` called
    // with how it ended, on whichever thread noticed the exit (the
    // controller's exit watch, or this caller when the server has already
    // exited), once the relay of its standard error has ended (for at most
    // `error_relay_wait`: something it left outside its group may hold the
    // stream open). Before a listener is set an exit is only remembered, and
    // shutdown finds the process as it always did.
    void on_server_exit(std::function<void(const ServerExit&)> listener);

    // Starts the server again exactly like the first time (stale port and pid
    // files deleted first). Fails when shutdown has begun, a server still
    // runs, a stale file cannot be removed ("failed to remove the stale file
    // ...") or the start fails ("failed to spawn the php interpreter: ..."),
    // in which case nothing runs.
    Status restart();

    // The running server's process group (its pid) while it is not yet
    // reaped, so that the id cannot name anyone else's group; none otherwise.
    std::optional<pid_t> server_group();

    // Sends `sig` to the running server's process group, without waiting;
    // its exit is then collected like any other. No-op when none runs.
    void signal_server(int sig);

    // The endpoint the status poller follows. Each call takes a new generation
    // and wakes wait_for_change_or_stop.
    void set_server_port(std::optional<std::uint16_t> port);
    ServerEndpoint server_endpoint() const override;
    bool wait_for_change_or_stop(std::chrono::nanoseconds timeout, std::uint64_t seen_generation) override;

    // The readiness wait's owner check, for every later request: a socket
    // listens on 127.0.0.1:`port` and every such socket is this user's and
    // open in the running server's process group.
    bool holds_port(std::uint16_t port) override;
    // The endpoint of `seen_generation`, while it is still the current one,
    // is cleared (a new generation, no port) and `listener` of
    // on_endpoint_lost told its port, on the calling thread.
    void endpoint_lost(std::uint64_t seen_generation) override;
    void on_endpoint_lost(std::function<void(std::uint16_t port)> listener);

private:
    SidecarController(std::filesystem::path port_file, std::filesystem::path pid_file, SpawnRequest command,
                      std::unique_ptr<SidecarProcess> process);

    void watch_exit(std::uint64_t generation, int exit_fd);
    void exit_seen(std::uint64_t generation);
    // With `lock` held on inner_: takes process_ out, when a listener waits
    // for its exit and no stop has begun, and collects that exit unlocked.
    void collect_exit(std::unique_lock<std::mutex> lock);
    void stop_process(std::unique_ptr<SidecarProcess> process,
                      std::optional<std::chrono::steady_clock::time_point> terminated);
    void raise_stop_flag();

    std::filesystem::path port_file_;
    std::filesystem::path pid_file_;
    const SpawnRequest command_;

    // Lock order where both are held: inner_, then stop_lock_ (only ever to
    // read or write the flag and the endpoint).
    mutable std::mutex stop_lock_;
    std::condition_variable stop_cv_;
    bool stop_flag_ = false;
    ServerEndpoint endpoint_;  // guarded by stop_lock_

    std::mutex inner_;
    std::unique_ptr<SidecarProcess> process_;  // guarded by inner_
    std::shared_ptr<RecentLines> errors_;      // process_'s standard error; guarded by inner_
    std::uint64_t generation_ = 0;             // of process_; guarded by inner_
    bool exited_ = false;                      // process_ has exited; guarded by inner_
    // When process_'s group got SIGTERM from begin_shutdown; guarded by inner_
    std::optional<std::chrono::steady_clock::time_point> terminated_;
    std::function<void(const ServerExit&)> exit_listener_;  // guarded by inner_
    std::function<void(std::uint16_t)> loss_listener_;      // guarded by inner_
};

}  // namespace nimbel::sidecar
