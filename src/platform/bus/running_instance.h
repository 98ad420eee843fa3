#pragma once

// The call a later start makes to the instance that holds the data
// directory, on a private connection to the session bus: the desktop's
// standard application interface (org.freedesktop.Application), which the
// running instance's GApplication answers.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace nimbel::platform {

// The string-valued entries of a call's platform data, in the caller's
// order.
using PlatformData = std::vector<std::pair<std::string, std::string>>;

// The token to raise the window with, from a call's platform data:
// "activation-token" first, else "desktop-startup-id"; empty when neither.
std::string activation_token_of(const PlatformData& data);

struct BusApplicationName {
    std::string name;         // well-known bus name
    std::string object_path;  // where the application interface is exported
};

// What to ask the instance that owns the name.
enum class RunningInstanceCall {
    activate,  // org.freedesktop.Application.Activate with the platform data
    ping,      // org.freedesktop.DBus.Peer.Ping: only whether it answers
};

// Calls the owner of the name once, without starting anything by bus
// activation. True when it answered with success; false when there is no
// session bus, no owner, an error reply or no reply within `timeout`.
bool call_running_instance(const BusApplicationName& name, RunningInstanceCall call, const PlatformData& data,
                           std::chrono::milliseconds timeout);

}  // namespace nimbel::platform
