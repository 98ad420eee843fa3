/*
 * Reads a whole file into memory and parses it as one decimal port number. The parser checks the
 * UTF-8 first, then trims white space, drops one leading plus and accepts nothing but digits up to
 * 65535. That order matters: the trimming helpers trust lead bytes and do no bounds checks of
 * their own. Each failure, from a file that cannot be opened to a stray character, gives the same
 * empty result.
 */
#include "src/main/port_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "src/sidecar/unique_fd.h"
#include "src/sidecar/utf8_lines.h"

namespace nimbel::shell {
namespace {

// Where the last character of `s` (well-formed UTF-8, not empty) starts.
std::size_t last_character_start(std::string_view s) {
    // Steps back over continuation bytes (10xxxxxx) until a lead or ASCII byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return start;
}

// Decodes the well-formed character at `at`, giving its length too.
char32_t decode_at(std::string_view s, std::size_t at, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(s[at]);
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // The mask keeps the lead byte's payload, and each later byte adds six bits: E2 80 89 goes
    // 0x2, 0x80, 0x2009, a space that gets trimmed.
    char32_t cp = lead & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
    length = n;
    return cp;
}

// The 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// `text` (well-formed UTF-8) without White_Space at either end.
std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        std::size_t length = 0;
        if (!is_white_space(decode_at(text, 0, length))) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        const std::size_t start = last_character_start(text);
        std::size_t length = 0;
        if (!is_white_space(decode_at(text, start, length))) break;
        text.remove_suffix(length);
    }
    return text;
}

}  // namespace

std::optional<std::uint16_t> parse_port_text(std::string_view bytes) {
    if (!sidecar::is_valid_utf8(bytes)) return std::nullopt;
    std::string_view text = trim_white_space(bytes);
    // Trimming is over by now, so "+ 80" fails on its inner space and "++80" on the second plus.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value never exceeds 655359 and cannot wrap, however
        // long the text. Leading zeros pass, and "0" gives port 0.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file) {
    sidecar::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A read interrupted by a signal is repeated; other errors discard what was read so far,
        // so a partial number is never parsed.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return parse_port_text(content);
}

}  // namespace nimbel::shell
