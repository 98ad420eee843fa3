#pragma once

#include <filesystem>
#include <string>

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

}  // namespace nimbel::shell
