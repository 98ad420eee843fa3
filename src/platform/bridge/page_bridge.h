#pragma once

// The page bridge: the scripts injected into every page of a web view and the
// request channel from the page to the shell, with every request tested
// against the compiled-in grant table.

#include <memory>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace nimbel::platform::bridge {

struct BridgeOptions {
    std::string window_label;               // label of the window holding the view
    std::string webview_label;              // label of the web view itself
    bool link_interception = false;         // URL opener's link script
    std::vector<std::string> private_schemes;  // schemes the shell registered (e.g. "nimbel")
};

// Lives as long as the web view it was attached to.
class PageBridge {
public:
    virtual ~PageBridge() = default;
};

// Installs the page scripts and the request handler on `view`'s user content
// manager. Call before the first load. GUI thread.
std::unique_ptr<PageBridge> attach(WebKitWebView* view, BridgeOptions options);

}  // namespace nimbel::platform::bridge
