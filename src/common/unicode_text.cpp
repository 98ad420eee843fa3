#include "src/common/unicode_text.h"

namespace nimbel {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

bool in_range(unsigned char byte, unsigned char low, unsigned char high) noexcept {
    return byte >= low && byte <= high;
}

// Length of the well-formed character starting at `at`, or 0 when the bytes
// there are ill-formed; then `subpart` is the length of the maximal ill-formed
// subsequence (at least 1).
std::size_t character_length(std::string_view s, std::size_t at, std::size_t& subpart) noexcept {
    const auto lead = static_cast<unsigned char>(s[at]);
    subpart = 1;
    if (lead < 0x80) return 1;

    // The first byte fixes the length and, for some values, narrows the range of the second byte;
    // the bytes after that may be anything from 80 to BF.
    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    // C0 and C1 are left out, as they could only begin overlong forms of ASCII.
    if (in_range(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        // E0 A0 80 is U+0800, the first character that needs three bytes; a lower second byte
        // would be an overlong form.
        second_low = 0xA0;
    } else if (lead == 0xED) {
        length = 3;
        // ED 9F BF is U+D7FF; from ED A0 80 on come the surrogates, which UTF-8 does not allow.
        second_high = 0x9F;
    } else if (in_range(lead, 0xE1, 0xEF)) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        // F0 90 80 80 is U+10000, the first character that needs four bytes.
        second_low = 0x90;
    } else if (in_range(lead, 0xF1, 0xF3)) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        // F4 8F BF BF is U+10FFFF, the last code point.
        second_high = 0x8F;
    } else {
        return 0;
    }

    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= s.size()) {
            // The text ends inside a character: a final E2 82 is one ill-formed stretch of two
            // bytes.
            subpart = k;
            return 0;
        }
        const auto byte = static_cast<unsigned char>(s[at + k]);
        const bool ok = k == 1 ? in_range(byte, second_low, second_high) : in_range(byte, 0x80, 0xBF);
        if (!ok) {
            // The byte that does not fit stays outside the stretch, since it may begin a
            // character: in E2 82 41 two bytes are skipped and the "A" is kept.
            subpart = k;
            return 0;
        }
    }
    return length;
}

// The code point of the well-formed character of `length` bytes at `at`.
char32_t code_point(std::string_view s, std::size_t at, std::size_t length) noexcept {
    const auto lead = static_cast<unsigned char>(s[at]);
    if (length == 1) return lead;
    // The mask removes the length bits of the first byte, and each further byte adds six bits: E2
    // 82 AC goes from 2 to 0x82 to 0x20AC, the euro sign.
    char32_t value = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
    return value;
}

// The 25 code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept {
    switch (c) {
        case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
        case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The range stops just before the zero-width space U+200B, which is not white space.
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The white-space character that starts at `at`: its length, or 0 when the
// bytes there are not a well-formed white-space character.
std::size_t white_space_at(std::string_view s, std::size_t at) noexcept {
    std::size_t subpart = 0;
    const std::size_t length = character_length(s, at, subpart);
    return length != 0 && is_unicode_white_space(code_point(s, at, length)) ? length : 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t subpart = 0;
        const std::size_t length = character_length(bytes, at, subpart);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t subpart = 0;
        const std::size_t length = character_length(bytes, at, subpart);
        if (length == 0) {
            out += replacement_character;
            at += subpart;
        } else {
            out.append(bytes.substr(at, length));
            at += length;
        }
    }
    return out;
}

std::string_view trim_unicode_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = white_space_at(text, begin);
        // Ill-formed bytes also give 0, so they count as text and end the trimming.
        if (length == 0) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // A character is at most four bytes: try each possible start.
        std::size_t length = 0;
        for (std::size_t back = 1; back <= 4 && back <= end - begin && length == 0; ++back) {
            // The character must end exactly at `end`. For U+3000, the bytes E3 80 80, one and two
            // bytes back are only continuation bytes, and three bytes back matches.
            if (white_space_at(text, end - back) == back) length = back;
        }
        if (length == 0) break;
        end -= length;
    }
    return text.substr(begin, end - begin);
}

bool is_steering_character(char32_t c) noexcept {
    // Line feed and carriage return count as steering, so neutralized text stays on one line; of
    // these controls only the tab passes.
    if (c < 0x20) return c != '\t';
    if (c >= 0x7F && c <= 0x9F) return true;
    // The bidirectional embeddings, overrides and isolates, which reorder the text shown around
    // them, and the line and paragraph separators.
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

std::string neutralize_steering_characters(std::string_view text, SteeringReplacement how) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x7F) {  // printable ASCII, the common case
            out += static_cast<char>(byte);
            ++at;
            continue;
        }
        std::size_t subpart = 0;
        const std::size_t length = character_length(text, at, subpart);
        if (length == 0) {
            out += replacement_character;
            at += subpart;
            continue;
        }
        const char32_t c = code_point(text, at, length);
        if (!is_steering_character(c)) {
            out.append(text.substr(at, length));
        } else if (how == SteeringReplacement::replacement_character) {
            out += replacement_character;
        } else {
            static constexpr char digits[] = "0123456789abcdef";
            if (c < 0x80) {
                out += "\\x";
            } else {
                out += "\\u";
                out += digits[(c >> 12) & 0xF];
                out += digits[(c >> 8) & 0xF];
            }
            out += digits[(c >> 4) & 0xF];
            out += digits[c & 0xF];
        }
        at += length;
    }
    return out;
}

std::string clip_characters(std::string_view text, std::size_t max_characters) {
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size(); ++count) {
        // Reached only while text is left, so a text of exactly the limit comes back unchanged.
        // With a limit of 2, "abc" becomes "ab" and the ellipsis, which is not counted.
        if (count == max_characters) return std::string(text.substr(0, at)) + "\xE2\x80\xA6";  // …
        std::size_t subpart = 0;
        const std::size_t length = character_length(text, at, subpart);
        // An ill-formed stretch counts as one character, just as it becomes one replacement
        // character elsewhere.
        at += length != 0 ? length : subpart;
    }
    return std::string(text);
}

// The second clip is needed because one steering character turns into four or six visible ones;
// the result holds at most the limit plus an ellipsis, and the cut may fall inside an escape.
std::string outside_text_in_line(std::string_view text) {
    // Clipped first, so that a long text is not escaped whole; the escapes
    // may lengthen what is left, by a bounded factor.
    return clip_characters(
        neutralize_steering_characters(clip_characters(text, max_outside_characters_in_line + 1),
                                       SteeringReplacement::visible_escape),
        max_outside_characters_in_line);
}

}  // namespace nimbel
