#pragma once

#include <optional>
#include <string>

namespace nimbel::sidecar {

// The one line written to standard error when the local server stopped on
// its own, from its wait status (none: it could not be collected), without
// a line feed: "[sidecar] nimbel-server exited with status 1",
// "[sidecar] nimbel-server was killed by signal 9 (SIGKILL)",
// "[sidecar] nimbel-server stopped". With `reaper_lost` the status is the
// reaper's, which ended while the server ran, and the line names it:
// "[sidecar] nimbel-server-reaper was killed by signal 9 (SIGKILL)".
std::string describe_server_exit(std::optional<int> wait_status, bool reaper_lost = false);

}  // namespace nimbel::sidecar
