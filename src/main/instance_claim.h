#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/shell_config.h"

namespace nimbel::platform {
class Application;
}

namespace nimbel::shell {

// Makes this start the owner of `data_dir` or ends it. Takes the
// directory's lock; when that works, keeps the lock and the application's
// place on the session bus until the exit clean-ups and returns true: the
// name of this directory's instance (a later start here reaches this one
// through it), `identifier` itself when no other instance has it (else one
// line says so), the application interface and the "quit" action (the
// tray's quit), taken again whenever the bus comes back. When another
// instance holds the lock: asks the instance of this directory to show its
// window (only whether it answers, under "--hidden"), then asks the
// application to exit with status 0 and returns false; with no answer,
// start-up fails. Nothing in the directory is touched.
bool claim_data_dir(platform::Application& app, const std::filesystem::path& data_dir, const std::string& identifier);

// Creates the data directory and claims it (claim_data_dir); needs no
// display. A start that finds another instance on the directory hands over
// to it: nothing is returned and the application has been asked to exit
// with status 0. Failures are thrown (StartupError), for the application
// layer to end the process with status 101 after its exit clean-ups.
std::optional<std::filesystem::path> claim_own_data_dir(platform::Application& app,
                                                        const config::BuiltInConfiguration& configuration);

}  // namespace nimbel::shell
