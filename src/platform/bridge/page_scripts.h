#pragma once

// The scripts injected into every page, compiled in from scripts/*.js, and
// their rendering with this run's values.

#include <string>
#include <string_view>
#include <vector>

namespace nimbel::platform::bridge {

struct PageScript {
    std::string_view name;    // file name without ".js"
    std::string_view source;  // with placeholders
};

// All six scripts in injection order: bridge_core, path_constants,
// event_internals, drag_regions, notification, link_interception.
const std::vector<PageScript>& page_script_sources();

// The values written into the scripts.
struct ScriptValues {
    std::string key;
    std::string request_url;   // where the page posts its requests
    std::string handler_name;  // the script message channel, where it cannot
    std::string window_label;
    std::string webview_label;
};

// The rendered scripts for one web view, in injection order; the link script
// only when `link_interception` is on.
std::vector<std::string> page_scripts(const ScriptValues& values, bool link_interception);

}  // namespace nimbel::platform::bridge
