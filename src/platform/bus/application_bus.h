#pragma once

// The application on the session bus: its names, the desktop's standard
// application interface (org.freedesktop.Application: Activate, Open,
// ActivateAction) and its actions as GTK applications export them
// (org.gtk.Actions with one action, "quit", where desktops such as GNOME
// Shell look for an application's Quit), all on one private connection.
// The owner answers calls on a thread of its own, so a GUI thread that is
// busy (the start-up wait) never keeps a caller waiting; what a call asks
// for is handed to the GUI thread.
//
// The connection is watched: when the bus goes away the application is told
// (on_lost) and the service looks for no other; the session is over.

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

// Called on the GUI thread (the default main context) for Activate and Open
// calls, with the latest call's platform data: while one waits for the GUI
// thread, later calls only replace its data. Values longer than 512 bytes
// and entries past the eighth are left out.
using ActivationHandler = std::function<void(const PlatformData&)>;

// What became of each name asked for, on one connection.
enum class NameClaim {
    owned,  // this process owns the name and answers on it
    taken,  // another connection owns the name
};

struct BusServiceSettings {
    // Asked for in this order, each without queueing; all share the object
    // path of the first.
    std::vector<BusApplicationName> names;
    // The application's identifier, shown on its windows beside the
    // connection's unique name and the object path (_GTK_APPLICATION_ID).
    std::string application_id;
    ActivationHandler on_activate;
    // The application's quit (GUI thread): its "quit" action, activated
    // through org.gtk.Actions or org.freedesktop.Application.ActivateAction.
    std::function<void()> on_quit;
    // GUI thread, once: the connection the names were asked for on was
    // closed (the session bus went away).
    std::function<void()> on_lost;
};

class ApplicationBusService {
public:
    // Connects to the session bus, exports the interfaces and asks for the
    // names; returns once that is over. Without a session bus the service
    // answers nothing. Fails only when the service's thread cannot be
    // started.
    static Result<std::unique_ptr<ApplicationBusService>> start(BusServiceSettings settings);

    // Gives the names up and stops answering.
    ~ApplicationBusService();
    ApplicationBusService(const ApplicationBusService&) = delete;
    ApplicationBusService& operator=(const ApplicationBusService&) = delete;

    // The claims of the first attempt; empty when there was no bus then.
    const std::vector<NameClaim>& first_claims() const noexcept { return first_claims_; }

    // Gives the names up now, before the rest of a quit: a start meanwhile
    // finds no instance to hand over to. Returns once they are released.
    void release_names();

    struct Impl;

private:
    ApplicationBusService(std::unique_ptr<Impl> impl, std::vector<NameClaim> first_claims);
    std::unique_ptr<Impl> impl_;
    std::vector<NameClaim> first_claims_;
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
