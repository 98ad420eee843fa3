#pragma once

// Whether WebKit's web process sandbox can run here. It needs bubblewrap and
// the namespaces bubblewrap makes (unprivileged user namespaces, or enough
// privilege); without them no page would load, so the shell asks first.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbel::platform::gtk {

// None when bubblewrap (found on PATH) starts a program in new user, pid,
// network, ipc and uts namespaces; else why not, as a short text. Found out
// once per process: by the probe start_web_sandbox_probe began (waiting for
// it if need be), else here and now.
std::optional<std::string> web_sandbox_unavailable();

// Starts finding that out on a thread of its own, so that the check (a
// program started and waited for, some milliseconds) overlaps other work.
// Any thread; only the first call of the process does anything.
void start_web_sandbox_probe();

// For every sandboxed process it starts, WebKit writes a record into
// "<runtime dir>/.flatpak/webkit-<pid of this process>-<n>/bwrapinfo.json"
// and leaves it there when this process ends. True for the name of such a
// record directory of the process `pid`.
bool is_own_sandbox_record(std::string_view name, pid_t pid);

// Removes the records of the process `pid` under `runtime_dir`; every
// failure is ignored.
void remove_own_sandbox_records(const std::filesystem::path& runtime_dir, pid_t pid) noexcept;

}  // namespace nimbel::platform::gtk
