#pragma once

#include <filesystem>
#include <string>

namespace nimbel::platform {
class Application;
}

namespace nimbel::shell {

// Makes this start the owner of `data_dir` or ends it. Takes the
// directory's lock; when that works, keeps the lock and the bus name
// `identifier` until the exit clean-ups (a later start reaches this one
// through the name) and returns true. When another instance holds the lock: asks it to show
// its window (only whether it answers, under "--hidden"), then asks the
// application to exit with status 0 and returns false; with no answer,
// start-up fails. Nothing in the directory is touched.
bool claim_data_dir(platform::Application& app, const std::filesystem::path& data_dir, const std::string& identifier);

}  // namespace nimbel::shell
