// Tray-status bodies: any bytes the server may answer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/sidecar/line_splitter.h"
#include "src/tray/tray_status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto status = nimbel::tray::parse_tray_status(body);
    if (!status) return 0;
    // An accepted body is well-formed text, and so is everything read from it.
    if (!nimbel::is_valid_utf8(body)) std::abort();
    for (const auto& domain : status.value().problem_domains) {
        if (!nimbel::is_valid_utf8(domain)) std::abort();
    }
    // Reading is a pure function of the bytes.
    const auto again = nimbel::tray::parse_tray_status(body);
    if (!again || again.value().problem_domains != status.value().problem_domains ||
        again.value().last_new_problem_at != status.value().last_new_problem_at) {
        std::abort();
    }
    return 0;
}
