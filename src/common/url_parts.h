#pragma once

// The parts of an address the shell decides on, read by one URL parser
// (GLib's) for every decision that looks at an address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbel {

struct UrlParts {
    std::string scheme;                // lower case
    std::string host;                  // lower case; an IPv4 address in dotted-decimal form
    std::optional<std::uint16_t> port;  // absent when none was given or it is the scheme's default
};

// None for text that is no absolute URL with an authority-capable form
// (GLib rejects it), and for a port above 65535. A URL without an authority
// (mailto:, about:blank) has an empty host.
std::optional<UrlParts> parse_url(std::string_view text);

}  // namespace nimbel
