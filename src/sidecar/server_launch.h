#pragma once

#include <memory>

#include "src/sidecar/output_forwarder.h"
#include "src/sidecar/process_spawn.h"
#include "src/sidecar/sidecar_process.h"

namespace nimbel::sidecar {

// Starts the server process and one forwarding thread for each of its output
// streams (standard output to our fd 1, standard error to our fd 2).
//
// Throws nimbel::StartupError:
//  - "failed to spawn the php interpreter" with the system's error text when
//    the process cannot be started;
//  - "failed to spawn thread" with the error text when a forwarding thread
//    cannot be started; the server's process group has then been killed and
//    the interpreter reaped, so nothing is left running.
std::unique_ptr<SidecarProcess> start_server(const SpawnRequest& command,
                                             const ForwarderStarter& start_forwarder);

}  // namespace nimbel::sidecar
