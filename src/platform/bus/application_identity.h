#pragma once

// The application's place on the session bus as its windows show it: the
// identifier, the object path of its actions and the unique name of the
// connection that exports them. The bus service publishes it; the windows
// (see gtk/window_identity.h) follow it. Plain code, GUI thread only.

#include <functional>
#include <string>

namespace nimbel::platform {

struct ApplicationIdentity {
    std::string application_id;
    std::string object_path;      // where org.gtk.Actions is exported
    std::string unique_bus_name;  // the exporting connection's; empty: none
};

// Sets the identity shown from now on and tells the follower, if any.
void publish_application_identity(ApplicationIdentity identity);

// The identity published last (empty fields before the first).
const ApplicationIdentity& current_application_identity();

// `follower` runs after every later publication; one follower, the last set.
void follow_application_identity(std::function<void()> follower);

}  // namespace nimbel::platform
