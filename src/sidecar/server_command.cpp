#include "src/sidecar/server_command.h"

#include <unistd.h>

#include <array>
#include <string_view>

#include "src/common/environment.h"
#include "src/sidecar/line_splitter.h"

namespace nimbel::sidecar {
namespace {

constexpr std::array<std::string_view, 3> server_variables = {
    "NIMBEL_DATA_DIR", "NIMBEL_APP_VERSION", "NIMBEL_RELEASE_TARGET"};

bool names_server_variable(std::string_view entry) {
    const auto eq = entry.find('=');
    // Without an '=' the whole entry is the name. Names must match in full: NIMBEL_DATA_DIR=/x is
    // recognised, NIMBEL_DATA_DIR_OLD=/x is not.
    const std::string_view name = entry.substr(0, eq);
    for (auto v : server_variables) {
        if (name == v) return true;
    }
    return false;
}

}  // namespace

Result<SpawnRequest> build_server_command(const ServerSettings& settings,
                                          const std::vector<std::string>& inherited) {
    const std::string& port_file = settings.port_file.native();
    const std::string& data_dir = settings.data_dir.native();
    if (!is_valid_utf8(port_file) || !is_valid_utf8(data_dir)) {
        return Result<SpawnRequest>::fail("non-utf8 data dir path");
    }

    SpawnRequest request;
    request.program = settings.php;
    request.argv = {settings.php.native(), "artisan", "app:serve-local-api", "--port-file", port_file};
    request.working_directory = settings.server_dir;

    request.environment.reserve(inherited.size() + server_variables.size());
    for (const auto& entry : inherited) {
        // Inherited values are dropped rather than left beside the new ones, because with
        // duplicate names it is up to the reader which entry wins.
        if (!names_server_variable(entry)) request.environment.push_back(entry);
    }
    request.environment.push_back("NIMBEL_DATA_DIR=" + data_dir);
    request.environment.push_back("NIMBEL_APP_VERSION=" + settings.app_version);
    request.environment.push_back("NIMBEL_RELEASE_TARGET=" +
                                  settings.release_target.value_or(unknown_release_target));
    return Result<SpawnRequest>::ok(std::move(request));
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
    // What the shell set for itself stays out of the server's environment.
    return without_own_variables(out);
}

}  // namespace nimbel::sidecar
