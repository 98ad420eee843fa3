#include "src/sidecar/exit_report.h"

#include <sys/wait.h>

#include <cstring>

namespace nimbel::sidecar {

std::string describe_server_exit(std::optional<int> wait_status, bool reaper_lost) {
    const std::string head = reaper_lost ? "[sidecar] nimbel-server-reaper " : "[sidecar] nimbel-server ";
    if (!wait_status) return head + "stopped";
    const int status = *wait_status;
    if (WIFEXITED(status)) return head + "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        std::string line = head + "was killed by signal " + std::to_string(sig);
        if (const char* name = ::sigabbrev_np(sig)) line += std::string(" (SIG") + name + ")";
        return line;
    }
    return head + "stopped";
}

}  // namespace nimbel::sidecar
