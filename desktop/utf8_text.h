#pragma once

// UTF-8 checks for text that leaves the process: file contents, D-Bus strings.

#include <string>
#include <string_view>

namespace nimbel::desktop {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart. Well-formed text comes back unchanged.
std::string to_valid_utf8(std::string_view text);

}  // namespace nimbel::desktop
