#pragma once

// The page bridge: the scripts injected into every page of a web view and the
// request channel from the page to the shell, with every request tested by
// the program's grant check.

#include <memory>
#include <string>

#include "src/platform/bridge/bridge_request.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace nimbel::platform::bridge {

struct BridgeOptions {
    std::string window_label;               // label of the window holding the view
    std::string webview_label;              // label of the web view itself
    bool link_interception = false;         // URL opener's link script
    GrantCheck grant_check;                 // judges every request; without one none is answered
};

// Lives as long as the web view it was attached to.
class PageBridge {
public:
    virtual ~PageBridge() = default;
};

// Registers the scheme that carries the bridge's requests on `context`. Call
// before the context's first web view is made (a view takes the schemes its
// context has then); a second call does nothing. GUI thread.
void register_request_scheme(WebKitWebContext* context);

// The name of that scheme.
inline constexpr const char* request_scheme = "nimbel-bridge";

// Installs the page scripts and the request handler on `view`'s user content
// manager. Call before the first load. GUI thread. The view's context needs
// the request scheme and the view a user content manager of its own (the
// default for a new web view); throws std::runtime_error when either is
// missing or the view already has a bridge.
std::unique_ptr<PageBridge> attach(WebKitWebView* view, BridgeOptions options);

}  // namespace nimbel::platform::bridge
