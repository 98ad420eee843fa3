#pragma once

// The resource limits the shell cannot run under. GLib, WebKit and
// JavaScriptCore end the process from inside when a descriptor, a thread or
// an address range is refused, so the shell looks first and refuses to
// start with one clear line instead.

#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <string>

namespace nimbel::shell {

// What the shell needs, measured on a whole run (window, web processes,
// tray, server and its reaper) with room to grow: it started with 48
// descriptors and not with 44, ran with 42 tasks of its user, and needed
// between 5 and 6 GiB of address space (WebKit reserves large ranges).
inline constexpr rlim_t least_descriptors = 256;
inline constexpr rlim_t least_free_tasks = 128;
inline constexpr rlim_t least_address_space = rlim_t{8} << 30;

struct LimitReadings {
    rlimit descriptors{RLIM_INFINITY, RLIM_INFINITY};   // RLIMIT_NOFILE
    rlimit tasks{RLIM_INFINITY, RLIM_INFINITY};         // RLIMIT_NPROC
    rlimit address_space{RLIM_INFINITY, RLIM_INFINITY};  // RLIMIT_AS
    // RLIMIT_NPROC binds neither the root user nor a process with
    // CAP_SYS_RESOURCE or CAP_SYS_ADMIN.
    bool tasks_bind = true;
    // Processes and threads of our real user now; the limit counts them all.
    std::uint64_t user_tasks = 0;
};

// The first limit that is too low, as one line, or none. Plain decision.
std::optional<std::string> limit_shortfall(const LimitReadings& readings);

// Raises the soft descriptor limit to the hard one (select(2) is not used
// here, so there is no reason to keep to 1024). Failures are ignored.
void raise_descriptor_limit() noexcept;

// This process's limits, and what RLIMIT_NPROC counts against it.
LimitReadings read_limits();

}  // namespace nimbel::shell
