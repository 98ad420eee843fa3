/*
 * Checks and repairs UTF-8, and splits a byte stream into lines of bounded length. Validation and
 * repair both walk the input with character_length, which gives either the size of a good
 * character or how many bad bytes to skip. LineSplitter keeps unterminated bytes between feed()
 * calls, and finish() hands out what remains. Splitting does not validate: pieces carry the bytes
 * as they came.
 */
#include "src/sidecar/utf8_lines.h"

#include <cstdint>

namespace nimbel::sidecar {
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

    std::size_t length = 0;
    // Some lead bytes narrow the range of the second byte. E0 needs at least A0, since E0 9F BF
    // would be an overlong form of U+07FF; ED stops at 9F to exclude surrogates; F0 and F4 exclude
    // overlong forms and values above U+10FFFF.
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (in_range(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        second_low = 0xA0;
    } else if (lead == 0xED) {
        length = 3;
        second_high = 0x9F;
    } else if (in_range(lead, 0xE1, 0xEF)) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        second_low = 0x90;
    } else if (in_range(lead, 0xF1, 0xF3)) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        second_high = 0x8F;
    } else {
        return 0;
    }

    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= s.size()) {
            // A truncated character counts as one bad unit: E2 82 at the end of the input gives 2,
            // hence a single replacement character.
            subpart = k;
            return 0;
        }
        const auto byte = static_cast<unsigned char>(s[at + k]);
        const bool ok = k == 1 ? in_range(byte, second_low, second_high) : in_range(byte, 0x80, 0xBF);
        if (!ok) {
            subpart = k;
            return 0;
        }
    }
    return length;
}

bool is_continuation_byte(char c) noexcept {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where to cut `data` so that the first piece holds at most `max` bytes.
std::size_t cut_point(std::string_view data, std::size_t max) noexcept {
    // Reads data[max], so data must be longer than max. With max 4 and "abc" followed by C3 A9,
    // data[4] is a continuation byte and data[3] is not, so the cut is 3 and the character stays
    // whole. Stopping before back reaches max keeps the cut above zero, so callers' loops advance.
    for (std::size_t back = 0; back <= 3 && back < max; ++back) {
        if (!is_continuation_byte(data[max - back])) return max - back;
    }
    // Four continuation bytes in a row cannot belong to one valid character, so there is nothing
    // to keep whole.
    return max;
}

void append_pieces(std::vector<std::string>& out, std::string_view line, std::size_t max) {
    while (line.size() > max) {
        const std::size_t cut = cut_point(line, max);
        out.emplace_back(line.substr(0, cut));
        line.remove_prefix(cut);
    }
    out.emplace_back(line);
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

LineSplitter::LineSplitter(std::size_t max_line_bytes)
    : max_line_bytes_(max_line_bytes < 4 ? 4 : max_line_bytes) {}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::vector<std::string> out;
    std::string_view rest(pending_);
    for (;;) {
        const auto newline = rest.find('\n');
        if (newline == std::string_view::npos) break;
        std::string_view line = rest.substr(0, newline);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        append_pieces(out, line, max_line_bytes_);
        rest.remove_prefix(newline + 1);
    }
    // No terminator in `rest`. Hand out pieces of an overlong line, but always
    // keep more than one byte back: a "\r" at the end may belong to a "\r\n".
    while (rest.size() > max_line_bytes_ + 1) {
        const std::size_t cut = cut_point(rest, max_line_bytes_);
        out.emplace_back(rest.substr(0, cut));
        rest.remove_prefix(cut);
    }
    // The view `rest` is always a tail of pending_, so the size difference is what was consumed.
    pending_.erase(0, pending_.size() - rest.size());
    return out;
}

std::vector<std::string> LineSplitter::finish() {
    std::vector<std::string> out;
    if (!pending_.empty()) append_pieces(out, pending_, max_line_bytes_);
    pending_.clear();
    return out;
}

}  // namespace nimbel::sidecar
