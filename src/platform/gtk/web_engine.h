#pragma once

// The web engine behind every window: one WebKitGTK web context for the whole
// application (browsing data and cache in the data directory's "web-view",
// bounded (web_data_bounds.h), cookies in its "cookies" file, the spelling
// checker's word lists in "web-view/spelling", compiled content filters in
// "web-view/content-filters", no proxy, no downloads, the web process
// sandboxed where the system can and bounded in memory, the private content
// scheme) and the web views made from it, without speech synthesis, link
// preconnection or DNS prefetching.
// Every WebKitGTK call of this layer is in web_engine.cpp, but the find
// bar's (find_bar.cpp).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "src/common/result.h"
#include "src/platform/application.h"
#include "src/platform/bridge/page_bridge.h"
#include "src/platform/gtk/content_scheme.h"
#include "src/platform/gtk/gobject_ptr.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace nimbel::platform::gtk {

class PageConfinement;

struct WebViewOptions {
    NavigationHandler navigation;      // empty: every navigation is allowed
    bridge::BridgeOptions bridge;      // how the page bridge is attached
    // Told on the GUI thread when the view's web process has ended; optional.
    std::function<void(WebProcessEnd)> process_ended;
};

// One web view. Its widget is meant to be put into a window; the view keeps a
// reference of its own, so it stays valid until the view is destroyed.
class EngineView {
public:
    ~EngineView();
    EngineView(const EngineView&) = delete;
    EngineView& operator=(const EngineView&) = delete;

    GtkWidget* widget() const noexcept;

    // Starts loading an address for the shell; the navigation handler is
    // asked first. The page shown meanwhile is left without asking it: its
    // leave-page question is not put to the user. The load waits for the
    // view's content filter of the address's origin (page_confinement.h):
    // a page of http://127.0.0.1:<port>/ reaches that origin only, any
    // other page the shell's own schemes only.
    void load(const std::string& url);

    // The user's own steps: reload the page, zoom (+1 in, -1 out, 0 back to
    // 100 %), and go back or forward in the history where that stays with
    // the page's server (see history_step_allowed).
    void reload();
    void zoom(int direction);
    void go_back();
    void go_forward();

private:
    friend class WebEngine;
    struct Impl;
    explicit EngineView(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class WebEngine {
public:
    // Sets up the web context with its website data, cache and cookie file in
    // `data_dir` and registers the private content scheme served from `content`.
    static Result<std::unique_ptr<WebEngine>> create(const std::filesystem::path& data_dir, ContentSource content);

    ~WebEngine();
    WebEngine(const WebEngine&) = delete;
    WebEngine& operator=(const WebEngine&) = delete;

    // A new web view of this context with its navigation policy and the page
    // bridge attached; nothing is loaded yet.
    std::unique_ptr<EngineView> create_view(WebViewOptions options);

    // Whether its web processes run in WebKit's sandbox.
    bool sandboxed() const { return sandboxed_; }

private:
    WebEngine() = default;

    GObjectPtr<WebKitWebsiteDataManager> data_manager_;
    GObjectPtr<WebKitWebContext> context_;
    ContentSource content_;  // read by the scheme handler for the context's life
    bool sandboxed_ = false;
    std::unique_ptr<PageConfinement> confinement_;
};

}  // namespace nimbel::platform::gtk
