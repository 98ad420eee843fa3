#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/common/result.h"
#include "src/common/unique_fd.h"

namespace nimbel::sidecar {

// What to run. `argv` includes argv[0]; `environment` holds "NAME=value"
// entries and is the child's whole environment.
struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    std::filesystem::path working_directory;
};

// A started child: its pid (also its process group id) and the read ends of
// its standard output and standard error pipes.
struct SpawnedChild {
    pid_t pid = -1;
    UniqueFd stdout_read;
    UniqueFd stderr_read;
};

// Starts `request.program` directly (no search of PATH) as the leader of a new
// process group (pgid = pid, same session), with standard input from
// /dev/null and standard output and error on new pipes. The child starts with
// an empty signal mask, every signal at its default action, no descriptors
// of ours beyond 0-2, and SIGTERM as its parent-death signal.
//
// Returns once the program has been executed. When the child cannot get that
// far (fork, chdir, exec...) it has been reaped and the error is the system's
// description of the failure, e.g. "No such file or directory".
//
// The parent-death signal fires when the *thread* that called this function
// exits, not the process. The shell calls it from its main thread, which
// lives for the whole run.
Result<SpawnedChild> spawn_process_group_leader(const SpawnRequest& request);

}  // namespace nimbel::sidecar
