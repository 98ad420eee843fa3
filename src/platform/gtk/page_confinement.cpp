#include "src/platform/gtk/page_confinement.h"

#include <webkit2/webkit2.h>

#include <cstring>
#include <utility>

#include "src/common/fd_io.h"
#include "src/platform/gtk/gobject_ptr.h"
#include "src/platform/gtk/page_origin_rules.h"
#include "src/platform/gtk/web_data_bounds.h"

namespace nimbel::platform::gtk {

namespace {

// The host whose cookies are kept: the server's, of every port.
constexpr const char* server_host = "127.0.0.1";
constexpr auto removed_kinds = static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_ALL & ~WEBKIT_WEBSITE_DATA_COOKIES);

}  // namespace

struct PageConfinement::Shared : std::enable_shared_from_this<PageConfinement::Shared> {
    GObjectPtr<WebKitWebsiteDataManager> data_manager;
    GObjectPtr<WebKitUserContentFilterStore> store;
    GObjectPtr<GCancellable> cancellable = adopt(g_cancellable_new());
    std::vector<std::string> own_schemes;
    std::filesystem::path data_dir;
    // The server port whose website data is kept; none before the first
    // and after the data was removed for its size.
    std::optional<std::uint16_t> kept_port;
    // No server origin has been shown since the clean-up made at start: the
    // first one shown takes that clean-up for its own.
    bool fresh = true;
    bool start_clean_done = false;
    std::vector<std::function<void()>> after_start_clean;
    // The views' web views, each valid while its confinement lives.
    std::vector<std::weak_ptr<ViewConfinement::State>> views;
    guint size_check = 0;
    bool removing = false;  // a removal for the data's size is under way

    // Removes every kind of website data but cookies, of every origin, then
    // the cookies of any host but the server's; then `done`, unless the
    // confinement is gone by then.
    void clean(std::function<void()> done);
    static void on_cleared(GObject* source, GAsyncResult* result, gpointer data);
    static void on_cookies_fetched(GObject* source, GAsyncResult* result, gpointer data);
    static void on_cookies_removed(GObject* source, GAsyncResult* result, gpointer data);

    static gboolean check_size(gpointer data);
    static void on_removed(GObject* source, GAsyncResult* result, gpointer data);
};

namespace {

// A clean-up under way: its confinement, while there is one, and what
// follows it.
struct Cleaning {
    std::weak_ptr<PageConfinement::Shared> shared;
    std::function<void()> done;

    static std::shared_ptr<PageConfinement::Shared> held(gpointer data) {
        return static_cast<Cleaning*>(data)->shared.lock();
    }
    static void finish(gpointer data) {
        const std::unique_ptr<Cleaning> cleaning(static_cast<Cleaning*>(data));
        if (!cleaning->shared.expired()) cleaning->done();
    }
};

}  // namespace

void PageConfinement::Shared::clean(std::function<void()> done) {
    webkit_website_data_manager_clear(data_manager.get(), removed_kinds, 0, cancellable.get(), on_cleared,
                                      new Cleaning{weak_from_this(), std::move(done)});
}

void PageConfinement::Shared::on_cleared(GObject* source, GAsyncResult* result, gpointer data) {
    GError* raw = nullptr;
    webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &raw);
    GErrorPtr error(raw);
    const auto self = Cleaning::held(data);
    if (!self || g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        Cleaning::finish(data);
        return;
    }
    if (error) write_stderr_line(std::string("could not remove the web view's old data: ") + error->message + "\n");
    webkit_website_data_manager_fetch(self->data_manager.get(), WEBKIT_WEBSITE_DATA_COOKIES, self->cancellable.get(),
                                      on_cookies_fetched, data);
}

void PageConfinement::Shared::on_cookies_fetched(GObject* source, GAsyncResult* result, gpointer data) {
    GError* raw = nullptr;
    GList* records = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &raw);
    GErrorPtr error(raw);
    const auto self = Cleaning::held(data);
    GList* foreign = nullptr;
    for (GList* item = self ? records : nullptr; item != nullptr; item = item->next) {
        auto* record = static_cast<WebKitWebsiteData*>(item->data);
        const char* name = webkit_website_data_get_name(record);
        if (name == nullptr || std::strcmp(name, server_host) != 0) foreign = g_list_prepend(foreign, record);
    }
    if (foreign != nullptr) {
        webkit_website_data_manager_remove(self->data_manager.get(), WEBKIT_WEBSITE_DATA_COOKIES, foreign,
                                           self->cancellable.get(), on_cookies_removed, data);
    }
    g_list_free(foreign);
    g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
    if (foreign == nullptr) Cleaning::finish(data);
}

void PageConfinement::Shared::on_cookies_removed(GObject* source, GAsyncResult* result, gpointer data) {
    GError* raw = nullptr;
    webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &raw);
    GErrorPtr error(raw);
    Cleaning::finish(data);
}

PageConfinement::PageConfinement(WebKitWebsiteDataManager* data_manager, const std::filesystem::path& data_dir,
                                 const std::filesystem::path& filter_dir, std::vector<std::string> own_schemes)
    : shared(std::make_shared<Shared>()) {
    shared->data_manager.reset(WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(data_manager)));
    shared->store = adopt(webkit_user_content_filter_store_new(filter_dir.c_str()));
    shared->own_schemes = std::move(own_schemes);
    shared->data_dir = data_dir;
    shared->size_check = g_timeout_add_seconds(stored_data_check_seconds, Shared::check_size, shared.get());
    // What earlier runs stored goes while the server starts: the server's
    // page, once its port is known, need not wait for it.
    shared->clean([weak = std::weak_ptr<Shared>(shared)] {
        const auto self = weak.lock();
        self->start_clean_done = true;
        for (auto& waiting : std::exchange(self->after_start_clean, {})) waiting();
    });
}

PageConfinement::~PageConfinement() {
    g_cancellable_cancel(shared->cancellable.get());
    if (shared->size_check != 0) g_source_remove(shared->size_check);
}

struct ViewConfinement::State : std::enable_shared_from_this<State> {
    std::shared_ptr<PageConfinement::Shared> engine;
    WebKitWebView* view = nullptr;
    GObjectPtr<WebKitUserContentManager> manager;
    GObjectPtr<GCancellable> cancellable = adopt(g_cancellable_new());
    // The port of the installed filter (none: the own pages' filter); unset
    // while no filter is installed.
    std::optional<std::optional<std::uint16_t>> installed;
    bool working = false;  // a clean-up or a filter is under way
    std::optional<std::uint16_t> target;  // what the step under way is for
    std::string pending;   // the latest load asked for, while working
    std::function<void(const std::string&)> load;

    using Weak = std::weak_ptr<State>;

    // A callback's hold on the state: null once the view is gone.
    static std::shared_ptr<State> held(gpointer data) {
        std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
        return weak->lock();
    }
    gpointer weak_data() { return new Weak(weak_from_this()); }

    void begin() {
        working = true;
        target = server_port_of(pending);
        if (target && engine->kept_port != target) {
            clear_other_data();
        } else {
            make_filter();
        }
    }

    // Every kind of website data but cookies, of every origin: what is
    // there belongs to ports the window will never show again. Then the
    // cookies of any host but the server's. The first server origin shown
    // takes the clean-up made at start, once that is done.
    void clear_other_data() {
        auto cleaned = [weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->data_cleaned();
        };
        if (!engine->fresh) {
            engine->clean(std::move(cleaned));
        } else if (engine->start_clean_done) {
            data_cleaned();
        } else {
            engine->after_start_clean.push_back(std::move(cleaned));
        }
    }

    void data_cleaned() {
        engine->kept_port = target;
        engine->fresh = false;
        make_filter();
    }

    void make_filter() {
        if (installed && *installed == target) {
            finished();
            return;
        }
        const std::string rules = page_origin_rules(target, engine->own_schemes);
        const Owned<GBytes, g_bytes_unref> source(g_bytes_new(rules.data(), rules.size()));
        webkit_user_content_filter_store_save(engine->store.get(), page_origin_filter_id(target).c_str(), source.get(),
                                              cancellable.get(), on_filter_saved, weak_data());
    }

    static void on_filter_saved(GObject* source, GAsyncResult* result, gpointer data) {
        const auto self = held(data);
        GError* raw = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &raw);
        GErrorPtr error(raw);
        if (!self) {
            if (filter != nullptr) webkit_user_content_filter_unref(filter);
            return;
        }
        if (filter == nullptr) {
            // Nothing is loaded without its filter.
            write_stderr_line(std::string("could not confine the window's page: ") +
                              (error ? error->message : "no filter") + "\n");
            self->working = false;
            self->pending.clear();
            return;
        }
        webkit_user_content_manager_remove_all_filters(self->manager.get());
        webkit_user_content_manager_add_filter(self->manager.get(), filter);
        webkit_user_content_filter_unref(filter);
        self->installed = self->target;
        self->finished();
    }

    void finished() {
        working = false;
        if (pending.empty()) return;
        // A load of another origin asked for meanwhile needs its own filter.
        if (server_port_of(pending) != target) {
            begin();
            return;
        }
        const std::string url = std::exchange(pending, std::string());
        if (load) load(url);
    }
};

gboolean PageConfinement::Shared::check_size(gpointer data) {
    auto* self = static_cast<Shared*>(data);
    try {
        if (self->removing || stored_data_size(self->data_dir, stored_data_bound) <= stored_data_bound)
            return G_SOURCE_CONTINUE;
        self->removing = true;
        write_stderr_line("the window's stored data is past " + std::to_string(stored_data_bound >> 20) +
                          " MiB; ending its web process and removing the data\n");
        // Loads of the server's origin wait for the removal again.
        self->kept_port.reset();
        for (const auto& weak : self->views)
            if (const auto view = weak.lock()) webkit_web_view_terminate_web_process(view->view);
        webkit_website_data_manager_clear(self->data_manager.get(), removed_kinds, 0, nullptr, on_removed,
                                          new std::weak_ptr<Shared>(self->weak_from_this()));
    } catch (...) {
    }
    return G_SOURCE_CONTINUE;
}

void PageConfinement::Shared::on_removed(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<Shared>> weak(static_cast<std::weak_ptr<Shared>*>(data));
    GError* raw = nullptr;
    webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &raw);
    GErrorPtr error(raw);
    if (const auto self = weak->lock()) self->removing = false;
}

ViewConfinement::ViewConfinement(const PageConfinement& engine, WebKitWebView* view)
    : state_(std::make_shared<State>()) {
    state_->engine = engine.shared;
    state_->view = view;
    auto& views = state_->engine->views;
    std::erase_if(views, [](const auto& weak) { return weak.expired(); });
    views.push_back(state_);
    state_->manager.reset(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(view))));
}

ViewConfinement::~ViewConfinement() { g_cancellable_cancel(state_->cancellable.get()); }

void ViewConfinement::load_when_confined(const std::string& url, std::function<void(const std::string&)> load) {
    State& state = *state_;
    state.load = std::move(load);
    // A blank page loads nothing the filter would have to stop: it needs none.
    if (!state.working && url == "about:blank") {
        state.load(url);
        return;
    }
    if (!state.working && state.installed && *state.installed == server_port_of(url) &&
        (!*state.installed || state.engine->kept_port == *state.installed)) {
        state.load(url);
        return;
    }
    state.pending = url;
    if (!state.working) state.begin();
}

}  // namespace nimbel::platform::gtk
