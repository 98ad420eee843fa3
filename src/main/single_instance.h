#pragma once

// One shell per data directory. The first start holds the directory's lock
// and answers on the session bus; a later start asks that one to show its
// window (or, under "--hidden", only whether it answers) and ends, before it
// starts a server or touches a file in the directory.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/platform/bus/running_instance.h"

namespace nimbel::shell {

// String-valued platform data of an org.freedesktop.Application call.
using platform::PlatformData;

// True when any argument is exactly "--hidden": the main window then starts
// hidden and only the tray shows, and a later start only asks whether the
// running one answers.
bool has_hidden_flag(const std::vector<std::string>& arguments);

// The launcher's activation token, as the process found it in its
// environment before the toolkit started (GTK takes DESKTOP_STARTUP_ID out of
// the environment when it opens the display).
struct LaunchTokens {
    std::optional<std::string> xdg_activation_token;  // XDG_ACTIVATION_TOKEN
    std::optional<std::string> desktop_startup_id;    // DESKTOP_STARTUP_ID
};

// Read from the environment on the first call; main calls it before the
// toolkit starts.
const LaunchTokens& launch_tokens();

// The platform data a second start sends along with its Activate call:
// "activation-token" and "desktop-startup-id" for whichever token is set and
// not empty.
PlatformData activation_platform_data(const LaunchTokens& tokens);

// What a start asks the instance that holds the lock: to raise its main
// window (Activate, a start without "--hidden"), or nothing but whether it
// answers (Ping, a start with "--hidden").
platform::RunningInstanceCall running_request_for(bool hidden);

enum class StartVerdict {
    run,     // this start owns the data directory: start up as usual
    done,    // another instance runs here and answered: exit with status 0
    refuse,  // locked, but nobody answers (another session): exit with 101
};
StartVerdict decide_start(bool lock_acquired, bool running_answered);

// Asks `ask` until it reports an answer or `patience` has passed, pausing
// `pause` between tries: the first instance takes its bus name just after
// the lock, so a start in between sees the lock but no name for a moment.
bool running_instance_answers(const std::function<bool()>& ask, std::chrono::milliseconds patience,
                              std::chrono::milliseconds pause);

// The application id of the instance of one data directory, its name on
// the session bus: `identifier` for the default data directory, so that the
// desktop entry, GNOME and Wayland match it; for any other, the identifier
// and ".d" and the key of its canonical path (sidecar::data_dir_key), so
// that two data directories never hand over to each other.
std::string application_id_for(const std::string& identifier, bool default_data_dir, const std::string& data_dir_key);

// The object path of the application interface for a bus name, the way
// desktop applications form it: "/" and the name with its dots as slashes
// (and dashes, which a path cannot hold, as underscores).
std::string bus_object_path_for(const std::string& bus_name);

}  // namespace nimbel::shell
