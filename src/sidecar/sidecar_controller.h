#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/sidecar/shutdown_signal.h"

namespace nimbel::sidecar {

class SidecarProcess;

// Owns the one local server process of a run: starts it in a process group
// of its own, relays its output, and stops the whole group on shutdown (or
// when the last reference goes away).
class SidecarController final : public ShutdownSignal {
public:
    // Starts the server. Throws nimbel::StartupError with the fatal message
    // ("non-utf8 data dir path", "failed to spawn the php interpreter",
    // "failed to spawn thread") when it cannot.
    static std::shared_ptr<SidecarController> spawn(const std::filesystem::path& php,
                                                    const std::filesystem::path& server_dir,
                                                    const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& port_file,
                                                    const std::string& app_version,
                                                    const std::optional<std::string>& release_target);

    ~SidecarController() override;
    SidecarController(const SidecarController&) = delete;
    SidecarController& operator=(const SidecarController&) = delete;

    // SIGTERM to the server's group, up to 1.5 s of grace, SIGKILL to the
    // group, reap, delete the port and pid files. Any thread, any number of
    // times; only the first call finds a process to stop.
    void shutdown();
    bool is_shutting_down() const override;
    bool wait_or_stop(std::chrono::nanoseconds timeout) override;

    const std::filesystem::path& port_file() const noexcept { return port_file_; }
    const std::filesystem::path& pid_file() const noexcept { return pid_file_; }

private:
    SidecarController(std::filesystem::path port_file, std::filesystem::path pid_file,
                      std::unique_ptr<SidecarProcess> process);

    std::filesystem::path port_file_;
    std::filesystem::path pid_file_;
    mutable std::mutex stop_lock_;
    std::condition_variable stop_cv_;
    bool stop_flag_ = false;
    std::mutex inner_;
    std::unique_ptr<SidecarProcess> process_;  // guarded by inner_
};

}  // namespace nimbel::sidecar
