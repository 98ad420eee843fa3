#pragma once

// UTF-8 text as it arrives from outside: checked, repaired, trimmed.

#include <string>
#include <string_view>

namespace nimbel {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` with every maximal ill-formed subsequence replaced by one U+FFFD
// (the usual "substitution of maximal subparts"); well-formed text comes back
// unchanged.
std::string replace_invalid_utf8(std::string_view bytes);

// The 25 code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

// `text` without leading and trailing Unicode white space. `text` is UTF-8;
// a malformed sequence is never white space and stops the trimming.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace nimbel
