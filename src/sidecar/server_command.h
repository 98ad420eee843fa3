#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/common/result.h"
#include "src/sidecar/process_spawn.h"

namespace nimbel::sidecar {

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

}  // namespace nimbel::sidecar
