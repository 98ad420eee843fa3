#pragma once

#include <cstdint>

#include "src/platform/navigation_request.h"

namespace nimbel::shell {

// What the main window does with one requested address.
enum class NavigationVerdict {
    allow,             // stays in the main window: the local server itself
    open_in_browser,   // cancelled here, handed to the default web browser
    cancel,            // cancelled, nothing opens
};

// The main window shows the local server and nothing else: an http address
// whose host is exactly 127.0.0.1 with an explicit port equal to the server's
// is allowed; other http and https addresses go to the browser, but only for
// a navigation the user started and that carries no body (a form post), and
// are cancelled otherwise; everything else is cancelled. The address is read
// by GLib's URL parser and normalised (lower-case scheme and host, IPv4 in
// dotted-decimal form, default port dropped).
NavigationVerdict decide_navigation(const platform::NavigationRequest& request, std::uint16_t server_port);

}  // namespace nimbel::shell
