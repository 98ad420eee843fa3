#pragma once

// Keeps the main window's page a client of its own server only: the view's
// content filter lets loads and connections through to the origin the
// shell loaded (see page_origin_rules.h) and blocks everything else before
// a request leaves; the website data of every other origin is removed at
// start (the first server origin shown waits for that) and whenever
// another server origin is shown, so that stored data never outlives the
// server's port. Stored data past stored_data_bound (web_data_bounds.h)
// ends the views' web processes and is removed, and the next load of the
// server's origin waits for its removal. Every WebKitGTK call of this is in
// page_confinement.cpp.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace nimbel::platform::gtk {

// What the engine's views share: the data manager whose data (kept in
// `data_dir`) is cleaned and measured, the store of compiled filters (in
// `filter_dir`), and the shell's own schemes that every page may use.
class PageConfinement {
public:
    PageConfinement(WebKitWebsiteDataManager* data_manager, const std::filesystem::path& data_dir,
                    const std::filesystem::path& filter_dir, std::vector<std::string> own_schemes);
    ~PageConfinement();
    PageConfinement(const PageConfinement&) = delete;
    PageConfinement& operator=(const PageConfinement&) = delete;

    struct Shared;
    std::shared_ptr<Shared> shared;
};

// One view's filter. The shell's loads go through `load_when_confined`: the
// load is made once the view's filter is the one of the address's origin,
// at once when it is already.
class ViewConfinement {
public:
    ViewConfinement(const PageConfinement& engine, WebKitWebView* view);
    ~ViewConfinement();
    ViewConfinement(const ViewConfinement&) = delete;
    ViewConfinement& operator=(const ViewConfinement&) = delete;

    // `load` is called on the GUI thread with the latest address asked for
    // (an address asked for meanwhile replaces an earlier one), never after
    // this is destroyed. When the filter cannot be made, nothing is loaded
    // and a line says why.
    void load_when_confined(const std::string& url, std::function<void(const std::string&)> load);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace nimbel::platform::gtk
