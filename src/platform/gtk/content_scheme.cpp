#include "src/platform/gtk/content_scheme.h"

namespace nimbel::platform::gtk {

SchemeAnswer answer_content_request(std::string_view path, const ContentSource& source) {
    const std::string_view key = (path.empty() || path == "/") ? std::string_view("/index.html") : path;
    if (auto content = source.lookup(key)) {
        return SchemeAnswer{200, "OK", source.mime_type(key), std::move(*content), {}};
    }
    return SchemeAnswer{404, "Not Found", "text/plain; charset=utf-8", "asset not found: " + std::string(path), {}};
}

}  // namespace nimbel::platform::gtk
