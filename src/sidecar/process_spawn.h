#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/common/result.h"
#include "src/common/unique_fd.h"

namespace nimbel::sidecar {

// The process that runs the program on the shell's behalf and takes its
// whole process group and every descendant down when the shell is gone, by
// whatever means it ended (src/sidecar/reaper_main.cpp). It knows the files
// to remove then, and the grace between its SIGTERM and its SIGKILL.
struct ReaperSettings {
    std::filesystem::path program;
    std::chrono::milliseconds grace{1500};
    std::filesystem::path port_file;
    std::filesystem::path pid_file;
};

// What to run. `argv` includes argv[0]; `environment` holds "NAME=value"
// entries and is the child's whole environment.
struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    std::filesystem::path working_directory;
    std::optional<ReaperSettings> reaper;  // none: the program is our own child
};

// A started child: its pid (also its process group id), the process to wait
// for (the reaper, or the program itself when it runs without one), the
// shell's end of the reaper's lifeline and of its report pipe, and the read
// ends of its standard output and standard error pipes.
struct SpawnedChild {
    pid_t pid = -1;
    pid_t waited = -1;
    UniqueFd lifeline;
    // Once the reaper has ended: "X" and the program's wait status (a
    // native int) when the program ended first, nothing when the reaper
    // itself was ended (killed) while the program ran.
    UniqueFd report_read;
    UniqueFd stdout_read;
    UniqueFd stderr_read;
};

// A record of the report pipe: a tag and a number. "E" and an errno: the
// start failed; "P" and a pid: the reaper started the program; "X" and a
// wait status: how the program ended. Read until end of file or one whole
// record: `tag` is set only when the whole record came, `any` when anything did.
struct Report {
    bool any = false;
    char tag = 0;
    std::int32_t value = 0;
};
Report read_report(int fd) noexcept;

// The reaper, "nimbel-server-reaper": the one installed in `resource_dir`
// (where the server is), else beside the running program, else the one of
// the build tree; none when there is none.
std::optional<std::filesystem::path> installed_reaper(const std::filesystem::path& resource_dir);

// Starts `request.program` directly (no search of PATH) as the leader of a new
// process group (pgid = pid, same session), with standard input from
// /dev/null and standard output and error on new pipes. The child starts with
// an empty signal mask, every signal at its default action, no descriptors
// of ours beyond 0-2, and SIGTERM as its parent-death signal.
//
// With `request.reaper` the program is the reaper's child: the reaper is
// ours, in a process group of its own, with no parent-death signal; it ends
// after the program with the program's own status, once nothing of the
// program is left. The program has SIGKILL as its parent-death signal: it
// never outlives the reaper. Its lifeline is ours alone (close-on-exec):
// when the last copy closes, the reaper stops the program. The reaper holds
// a copy of each descriptor given to hold_in_reapers (leftovers.h) until it
// ends.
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
