// Starts a server through SidecarController in a process of its own, then
// waits to be killed. Arguments: php server_dir data_dir port_file.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "src/common/startup_error.h"
#include "src/sidecar/sidecar_controller.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s php server_dir data_dir port_file\n", argv[0]);
        return 2;
    }
    try {
        auto controller = nimbel::sidecar::SidecarController::spawn(argv[1], argv[2], argv[3], argv[4], "0.2.1",
                                                                    std::nullopt);
        for (;;) ::pause();
    } catch (const nimbel::StartupError& e) {
        std::fprintf(stderr, "%s\n", e.line().c_str());
        return nimbel::startup_failure_status;
    }
}
