#pragma once

// UTF-8 text as it arrives from outside: checked, repaired, trimmed.

#include <cstddef>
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

// `text` without leading and trailing Unicode white space. `text` is UTF-8;
// a malformed sequence is never white space and stops the trimming.
std::string_view trim_unicode_white_space(std::string_view text);

// Characters that steer a terminal or the layout of the text around them
// instead of showing: the C0 controls but tab, DEL, the C1 controls, the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069), and the line and paragraph separators U+2028, U+2029.
bool is_steering_character(char32_t c) noexcept;

// How a steering character is shown in place.
enum class SteeringReplacement {
    replacement_character,  // U+FFFD, for text a person reads on the desktop
    visible_escape,         // "\x1b", "\u202e", for lines in a terminal or a log
};

// `text` safe to show: ill-formed UTF-8 replaced as by replace_invalid_utf8,
// then every steering character replaced as `how` says. Text without either
// comes back unchanged.
std::string neutralize_steering_characters(std::string_view text, SteeringReplacement how);

// At most `max_characters` characters of `text` (UTF-8, cut only between
// characters), with "…" appended when something was cut off.
std::string clip_characters(std::string_view text, std::size_t max_characters);

// How much of a text that a page or the server chose goes into one line of
// the shell's standard error.
inline constexpr std::size_t max_outside_characters_in_line = 200;

// Such a text as it goes into a line: steering characters as visible
// escapes, clipped to max_outside_characters_in_line.
std::string outside_text_in_line(std::string_view text);

}  // namespace nimbel
