#pragma once

// For the fuzzers: whether well-formed UTF-8 text holds a character that
// steers a terminal or the text's layout.

#include <cstddef>
#include <string_view>

#include "src/common/unicode_text.h"

namespace nimbel::fuzz {

inline bool holds_steering_character(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length && at + k < text.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
        }
        if (is_steering_character(c)) return true;
        at += length;
    }
    return false;
}

// Whether `bytes` may hold one: a control byte, or the lead byte of the C1
// range or of the block the bidirectional controls are in.
inline bool may_hold_steering_character(std::string_view bytes) {
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b < 0x20 && b != '\t') || b == 0x7F || b == 0xC2 || b == 0xE2) return true;
    }
    return false;
}

}  // namespace nimbel::fuzz
