#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbel::shell {

// What the main window does with one requested address.
enum class NavigationVerdict {
    allow,             // stays in the main window: the local server itself
    open_in_browser,   // cancelled here, handed to the default web browser
    cancel,            // cancelled, nothing opens
};

// The main window shows the local server and nothing else: an address whose
// host is exactly 127.0.0.1 with an explicit port equal to the server's is
// allowed whatever its scheme; other http and https addresses go to the
// browser; everything else is cancelled. The address is normalised first as
// a URL parser does (lower-case scheme and host, default port dropped).
NavigationVerdict decide_navigation(std::string_view url, std::uint16_t server_port);

}  // namespace nimbel::shell
