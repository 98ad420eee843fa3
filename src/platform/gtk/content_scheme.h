#pragma once

// The shell's private content scheme, "<scheme>://localhost/<path>": pages
// and files the program carries, answered from its asset table.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/platform/gtk/scheme_response.h"

namespace nimbel::platform::gtk {

// Where the private scheme's pages and files come from.
struct ContentSource {
    std::string scheme;  // registered with the web context, e.g. "nimbel"
    // The bytes stored under exactly `path` ("/index.html"), or nothing.
    std::function<std::optional<std::string>(std::string_view path)> lookup;
    // The content type to serve `path` with.
    std::function<std::string(std::string_view path)> mime_type;
};

// The answer for a request path (already percent-decoded, starting with "/"):
// 200 "OK" with the asset, 404 "Not Found" when there is none.
// "/" stands for "/index.html". An unknown path gets a 404 whose plain-text
// body says "asset not found: <path>".
SchemeAnswer answer_content_request(std::string_view path, const ContentSource& source);

}  // namespace nimbel::platform::gtk
