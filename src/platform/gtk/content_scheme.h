#pragma once

// The shell's private content scheme, "nimbel://localhost/<path>": pages and
// files compiled into the program, answered from the asset table.

#include <string>
#include <string_view>

namespace nimbel::platform::gtk {

inline constexpr std::string_view content_scheme = "nimbel";

struct ContentAnswer {
    int status = 200;        // 200 with the asset, 404 when there is none
    std::string reason;      // "OK" / "Not Found"
    std::string mime_type;
    std::string body;
};

// The answer for a request path (already percent-decoded, starting with "/").
// "/" stands for "/index.html". An unknown path gets a 404 whose plain-text
// body says "asset not found: <path>".
ContentAnswer answer_content_request(std::string_view path);

}  // namespace nimbel::platform::gtk
