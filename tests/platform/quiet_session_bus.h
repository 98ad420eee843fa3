#pragma once

// A private session bus's configuration that starts nothing on request:
// the accessibility bus's launcher, which WebKit's web process asks for,
// would otherwise be started with the test's environment and outlive the bus.

#include <filesystem>
#include <fstream>
#include <string>

namespace nimbel::test {

// Writes the configuration into `dir` (the bus listens there) and returns
// dbus-daemon's "--config-file=..." argument for it.
inline std::string quiet_session_bus_config(const std::filesystem::path& dir) {
    const std::filesystem::path config = dir / "session-bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir.native()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    return "--config-file=" + config.native();
}

}  // namespace nimbel::test
