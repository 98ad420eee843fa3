// Port-file text: whatever a server (or anything else) left in the file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/sidecar/port_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto port = nimbel::sidecar::parse_port_text(text);
    // White space around the text never changes the reading.
    if (nimbel::sidecar::parse_port_text(" \t" + text + "\n") != port) std::abort();
    if (port) {
        // A port that was read prints back as a text that reads the same.
        if (nimbel::sidecar::parse_port_text(std::to_string(*port)) != port) std::abort();
        // Only digits, an optional plus and white space can make a port.
        for (const char c : text) {
            if (c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) std::abort();
        }
    }
    return 0;
}
