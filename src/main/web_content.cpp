/*
 * Adapts the embedded assets and the grant table to the callback types of the platform layer. The
 * lambdas capture nothing, so the returned objects depend on no local state.
 */
#include "src/main/web_content.h"

#include "config/grant_table.h"
#include "resources/embedded.h"

namespace nimbel::shell {

platform::gtk::ContentSource embedded_content() {
    return platform::gtk::ContentSource{
        std::string(config::private_content_scheme),
        resources::lookup_asset,
        [](std::string_view path) { return std::string(resources::asset_mime_type(path)); },
    };
}

platform::bridge::GrantCheck program_grant_check() {
    return [](const platform::bridge::GrantRequest& request) {
        // The table's result is handed back unchanged.
        return config::program_refusal(request.command, request.window_label, request.webview_label,
                                       request.page_url);
    };
}

}  // namespace nimbel::shell
