// Port-file text: whatever a server (or anything else) left in the file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "src/sidecar/readiness_wait.h"

namespace {

// The UTF-8 forms of the Unicode White_Space characters.
constexpr std::string_view white_space[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool strip_front(std::string_view& text) {
    for (const auto w : white_space) {
        if (text.substr(0, w.size()) == w) {
            text.remove_prefix(w.size());
            return true;
        }
    }
    return false;
}

bool strip_back(std::string_view& text) {
    for (const auto w : white_space) {
        if (text.size() >= w.size() && text.substr(text.size() - w.size()) == w) {
            text.remove_suffix(w.size());
            return true;
        }
    }
    return false;
}

// A plain reading: white space around, an optional "+", one or more digits
// worth at most 65535.
std::optional<std::uint32_t> reference_reading(std::string_view text) {
    while (strip_front(text)) {
    }
    while (strip_back(text)) {
    }
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto port = nimbel::sidecar::parse_port_text(text);
    // The same reading as the plain one; a port is 0-65535 (0 reads, but
    // nothing ever accepts a connection on it, so the wait never takes it).
    const auto expected = reference_reading(text);
    if (port.has_value() != expected.has_value()) std::abort();
    if (port && *port != *expected) std::abort();
    // White space around the text never changes the reading.
    if (nimbel::sidecar::parse_port_text(" \t" + text + "\n") != port) std::abort();
    if (port && nimbel::sidecar::parse_port_text(std::to_string(*port)) != port) std::abort();
    return 0;
}
