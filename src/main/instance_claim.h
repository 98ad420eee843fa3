#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/shell_config.h"

namespace nimbel::platform {
class Application;
}

namespace nimbel::shell {

// The application id of the instance of `data_dir` (application_id_for):
// `identifier` for the default data directory (XDG_DATA_HOME unset, or
// naming the same place), else one of its own.
std::string own_application_id(const std::filesystem::path& data_dir, const std::string& identifier);

struct ClaimedDataDir {
    std::filesystem::path path;
    std::string application_id;  // for the application's registration
};

// Creates the data directory and makes this start its owner or ends it;
// needs no display. Takes the directory's lock; when that works, keeps it
// until the exit clean-ups. When another instance holds the lock: asks the
// instance of this directory (the owner of its own_application_id on the
// session bus) to show its window (only whether it answers, under
// "--hidden"); when it answers, nothing is returned and the application has
// been asked to exit with status 0; with no answer, start-up fails. Nothing
// in the directory is touched. Failures are thrown (StartupError), for the
// application layer to end the process with status 101 after its exit
// clean-ups.
std::optional<ClaimedDataDir> claim_own_data_dir(platform::Application& app,
                                                 const config::BuiltInConfiguration& configuration);

}  // namespace nimbel::shell
