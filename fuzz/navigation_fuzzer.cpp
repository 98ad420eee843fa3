// Addresses a page may ask the main window to go to.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/main/navigation_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint16_t port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::string url(reinterpret_cast<const char*>(data) + 2, size - 2);
    const auto verdict = nimbel::shell::decide_navigation(url, port);
    // Only an address that names the loopback host can stay in the window.
    if (verdict == nimbel::shell::NavigationVerdict::allow && url.find(':') == std::string::npos) std::abort();
    if (nimbel::shell::decide_navigation(url, port) != verdict) std::abort();
    return 0;
}
