#pragma once

// The application's well-known name on the session bus and the desktop's
// standard application interface (org.freedesktop.Application: Activate,
// Open, ActivateAction) exported under it. The owner answers calls on a
// thread of its own, so a GUI thread that is busy (the start-up wait) never
// keeps a caller waiting; what a call asks for is handed to the GUI thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/common/result.h"

namespace nimbel::platform {

// The string-valued entries of a call's platform data, in the caller's
// order; entries of other types are left out.
using PlatformData = std::vector<std::pair<std::string, std::string>>;

struct BusApplicationName {
    std::string name;         // well-known bus name
    std::string object_path;  // where the application interface is exported
};

// Called on the GUI thread (the default main context) for every Activate or
// Open call, with that call's platform data.
using ActivationHandler = std::function<void(const PlatformData&)>;

class ApplicationBusService {
public:
    enum class Claim {
        owned,  // this process owns the name and answers on it
        taken,  // another connection owns the name
    };
    struct Claimed {
        Claim claim = Claim::taken;
        std::unique_ptr<ApplicationBusService> service;  // set when owned
    };

    // Connects to the session bus, exports the interface and asks for the
    // name without queueing. Fails when there is no session bus.
    static Result<Claimed> claim(const BusApplicationName& name, ActivationHandler on_activate);

    // Gives the name up and stops answering.
    ~ApplicationBusService();
    ApplicationBusService(const ApplicationBusService&) = delete;
    ApplicationBusService& operator=(const ApplicationBusService&) = delete;

    struct Impl;

private:
    explicit ApplicationBusService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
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
