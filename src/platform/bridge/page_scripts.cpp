#include "src/platform/bridge/page_scripts.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace nimbel::platform::bridge {

namespace {

// Quotes and backslashes in the value are escaped, so it cannot end the literal early; invalid
// UTF-8 becomes U+FFFD instead of making dump throw.
std::string js_string(const std::string& value) {
    // ensure_ascii also takes care of U+2028/U+2029, which JSON allows raw
    // but older JavaScript does not.
    return nlohmann::json(value).dump(-1, ' ', /*ensure_ascii=*/true,
                                      nlohmann::json::error_handler_t::replace);
}

// `source` with each placeholder replaced by its value as a JavaScript string
// literal (JSON, non-ASCII escaped).
std::string render_script(std::string_view source, const ScriptValues& values) {
    const std::array<std::pair<std::string_view, std::string>, 5> replacements = {{
        {"__NIMBEL_KEY__", js_string(values.key)},
        {"__NIMBEL_REQUEST_URL__", js_string(values.request_url)},
        {"__NIMBEL_HANDLER__", js_string(values.handler_name)},
        {"__NIMBEL_WINDOW_LABEL__", js_string(values.window_label)},
        {"__NIMBEL_WEBVIEW_LABEL__", js_string(values.webview_label)},
    }};
    std::string out;
    out.reserve(source.size() + 256);
    std::size_t i = 0;
    // The source is walked once and inserted values are not scanned again, so a window label that
    // reads __NIMBEL_KEY__ stays that text.
    while (i < source.size()) {
        bool replaced = false;
        if (source[i] == '_') {
            for (const auto& [placeholder, value] : replacements) {
                if (source.substr(i, placeholder.size()) == placeholder) {
                    out += value;
                    i += placeholder.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out.push_back(source[i++]);
    }
    return out;
}

}  // namespace

std::vector<std::string> page_scripts(const ScriptValues& values, bool link_interception) {
    std::vector<std::string> scripts;
    for (const auto& script : page_script_sources()) {
        if (script.name == "link_interception" && !link_interception) continue;
        scripts.push_back(render_script(script.source, values));
    }
    return scripts;
}

}  // namespace nimbel::platform::bridge
