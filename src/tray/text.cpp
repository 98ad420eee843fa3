/*
 * Trims Unicode white space from UTF-8 text and writes lines to standard error. Trimming decodes
 * one character at a time from each end and returns a view into the caller's buffer, so the result
 * is valid only as long as that buffer.
 */
#include "src/tray/text.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace nimbel::tray {
namespace {

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
        case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the character that starts at `pos`; sets `length` to its byte count.
// A malformed sequence decodes as one byte that is never white space.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t need = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        length = 1;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        need = 1;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        need = 2;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        need = 3;
        value = lead & 0x07;
    } else {
        length = 1;
        return 0xFFFD;
    }
    // The last byte needed is at pos + need: a text ending in E3 80 needs two bytes after E3 but
    // has one, so it counts as cut off.
    if (pos + need >= text.size()) {
        length = 1;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if (!is_continuation(byte)) {
            length = 1;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: E3 80 80 goes from 0x3 to 0xC0 to 0x3000, which is
        // white space.
        value = (value << 6) | (byte & 0x3F);
    }
    length = need + 1;
    return value;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 1;
        if (!is_white_space(decode_at(text, begin, length))) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over continuation bytes to the lead byte, at most four bytes in all, the
        // longest UTF-8 sequence.
        while (start > begin && is_continuation(static_cast<unsigned char>(text[start])) && end - start < 4) {
            --start;
        }
        std::size_t length = 1;
        const char32_t c = decode_at(text, start, length);
        // The character must end exactly at the current end; otherwise the tail holds stray bytes,
        // which are kept.
        if (start + length != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

void write_stderr_line(std::string_view line) {
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            // An interrupted write is retried, and a short one continues with the rest; other
            // errors drop what is left.
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace nimbel::tray
