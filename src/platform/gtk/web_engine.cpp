#include "src/platform/gtk/web_engine.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <utility>

#include "src/common/fd_io.h"
#include "src/platform/gtk/content_scheme.h"
#include "src/platform/gtk/gobject_ptr.h"
#include "src/platform/gtk/navigation_decision.h"
#include "src/platform/gtk/sandbox_display_rule.h"
#include "src/platform/gtk/scheme_response.h"
#include "src/platform/gtk/web_sandbox.h"

namespace nimbel::platform::gtk {

namespace {

// Answers <scheme>://localhost/<path> from the engine's content source.
void answer_content_scheme(WebKitURISchemeRequest* request, gpointer data) {
    try {
        const gchar* raw_path = webkit_uri_scheme_request_get_path(request);
        GCharPtr decoded(raw_path != nullptr ? g_uri_unescape_string(raw_path, nullptr) : nullptr);
        const std::string path = decoded ? decoded.get() : (raw_path != nullptr ? raw_path : "/");

        ContentAnswer answer = answer_content_request(path, *static_cast<const ContentSource*>(data));
        finish_scheme_request(request, SchemeAnswer{static_cast<unsigned>(answer.status), std::move(answer.reason),
                                                    std::move(answer.mime_type), std::move(answer.body), {}});
    } catch (const std::exception& error) {
        fail_scheme_request(request, error.what());
    } catch (...) {
        fail_scheme_request(request, "content request failed");
    }
}

// The window downloads nothing: an attachment, a type it cannot show or an
// <a download> is cancelled before anything is written.
void refuse_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    nimbel::write_stderr_line(std::string("refused a download: ") + (uri != nullptr ? uri : "") + "\n");
    webkit_download_cancel(download);
}

struct DeferredLoad {
    GObjectPtr<WebKitWebView> view;
    std::string url;
};

gboolean run_deferred_load(gpointer data) {
    auto* load = static_cast<DeferredLoad*>(data);
    webkit_web_view_load_uri(load->view.get(), load->url.c_str());
    return G_SOURCE_REMOVE;
}

void free_deferred_load(gpointer data) { delete static_cast<DeferredLoad*>(data); }

DisplayKind opened_display_kind() {
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display)) return DisplayKind::wayland;
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) return DisplayKind::x11;
    return DisplayKind::other;
}

// Why the web process cannot run in the sandbox here; none when it can.
// Gives WAYLAND_DISPLAY the form the sandbox shares where that is all it
// takes. The variable exists already then, and overwriting an existing
// variable leaves every earlier value readable for threads that read the
// environment meanwhile.
std::optional<std::string> sandbox_unavailable_for_display() {
    const SandboxDisplayVerdict display = sandbox_display_verdict(current_display_settings(opened_display_kind()));
    if (display.unreachable) return display.unreachable;
    if (display.wayland_display) g_setenv("WAYLAND_DISPLAY", display.wayland_display->c_str(), TRUE);
    return web_sandbox_unavailable();
}

// What the policy needs to know of a navigation. `user_navigation` is whether
// the last navigation that was no redirect was the user's: a redirect counts
// as the user's when it follows one.
NavigationRequest navigation_request(WebKitNavigationPolicyDecision* decision, bool& user_navigation) {
    NavigationRequest out;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    if (action == nullptr) return out;
    const bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    if (webkit_navigation_action_is_redirect(action) != FALSE) {
        out.user_started = gesture || user_navigation;
    } else {
        out.user_started = gesture;
        user_navigation = gesture;
    }
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (request == nullptr) return out;
    const gchar* uri = webkit_uri_request_get_uri(request);
    out.url = uri != nullptr ? uri : "";
    const gchar* method = webkit_uri_request_get_http_method(request);
    out.has_body = method != nullptr && g_ascii_strcasecmp(method, "GET") != 0 && g_ascii_strcasecmp(method, "HEAD") != 0;
    return out;
}

struct EvaluationCall {
    std::function<void(Result<std::string>)> done;
};

void finish_evaluation(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EvaluationCall> call(static_cast<EvaluationCall*>(data));
    try {
        GError* raw_error = nullptr;
        auto value = adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
        GErrorPtr error(raw_error);
        if (!value) {
            call->done(Result<std::string>::fail(error ? error->message : "script evaluation failed"));
            return;
        }
        GCharPtr text(jsc_value_to_string(value.get()));
        call->done(Result<std::string>::ok(text ? text.get() : ""));
    } catch (...) {
        // Nothing may escape into the engine's main loop dispatch.
    }
}

}  // namespace

// ---------------------------------------------------------------- EngineView

struct EngineView::Impl {
    GObjectPtr<WebKitWebView> view;
    NavigationHandler navigation;
    bool user_navigation = false;
    std::unique_ptr<bridge::PageBridge> page_bridge;

    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        try {
            auto* self = static_cast<Impl*>(data);
            NavigationRequestKind kind;
            switch (type) {
                case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
                    kind = NavigationRequestKind::navigation;
                    break;
                case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                    kind = NavigationRequestKind::new_window;
                    break;
                default:
                    return FALSE;  // responses: WebKit's own handling
            }
            const NavigationRequest request =
                navigation_request(WEBKIT_NAVIGATION_POLICY_DECISION(decision), self->user_navigation);
            switch (choose_view_action(kind, request, self->navigation)) {
                case ViewAction::proceed:
                    webkit_policy_decision_use(decision);
                    break;
                case ViewAction::cancel:
                    webkit_policy_decision_ignore(decision);
                    break;
                case ViewAction::load_in_place: {
                    webkit_policy_decision_ignore(decision);
                    auto* load = new DeferredLoad{GObjectPtr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref(view))), request.url};
                    g_idle_add_full(G_PRIORITY_DEFAULT, run_deferred_load, load, free_deferred_load);
                    break;
                }
            }
        } catch (...) {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    // Never a second web view: new windows are loaded in place or refused.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
};

EngineView::EngineView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EngineView::~EngineView() {
    if (impl_ && impl_->view) {
        g_signal_handlers_disconnect_by_data(impl_->view.get(), impl_.get());
        // The bridge goes first: it may still refer to the view.
        impl_->page_bridge.reset();
    }
}

GtkWidget* EngineView::widget() const noexcept { return GTK_WIDGET(impl_->view.get()); }

void EngineView::load(const std::string& url) { webkit_web_view_load_uri(impl_->view.get(), url.c_str()); }

std::string EngineView::current_url() const {
    const gchar* uri = webkit_web_view_get_uri(impl_->view.get());
    return uri != nullptr ? uri : "";
}

void EngineView::evaluate(const std::string& script, std::function<void(Result<std::string>)> done) {
    auto* call = new EvaluationCall{std::move(done)};
    webkit_web_view_evaluate_javascript(impl_->view.get(), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, finish_evaluation, call);
}

// ----------------------------------------------------------------- WebEngine

struct WebEngine::Impl {
    GObjectPtr<WebKitWebsiteDataManager> data_manager;
    GObjectPtr<WebKitWebContext> context;
    ContentSource content;  // read by the scheme handler for the context's life
    bool sandboxed = false;
};

WebEngine::WebEngine(WebKitWebsiteDataManager* data_manager, WebKitWebContext* context, ContentSource content)
    : impl_(std::make_unique<Impl>(Impl{adopt(data_manager), adopt(context), std::move(content)})) {}

WebEngine::~WebEngine() = default;

bool WebEngine::sandboxed() const { return impl_->sandboxed; }

std::filesystem::path web_view_data_dir(const std::filesystem::path& data_dir) { return data_dir / "web-view"; }

Result<std::unique_ptr<WebEngine>> WebEngine::create(const std::filesystem::path& data_dir, ContentSource content) {
    // The engine's own entries (it makes a "storage" of its own among them)
    // stay out of the server's "storage"; only the cookie file sits in the
    // data directory itself.
    const std::string dir = web_view_data_dir(data_dir).string();
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", dir.c_str(), "base-cache-directory", dir.c_str(), nullptr);
    if (data_manager == nullptr) {
        return Result<std::unique_ptr<WebEngine>>::fail("cannot create the web view's data manager");
    }
    // All of the window's traffic goes to the local server directly, whatever
    // proxy the environment names.
    webkit_website_data_manager_set_network_proxy_settings(data_manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                           nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
    std::unique_ptr<WebEngine> engine(new WebEngine(data_manager, context, std::move(content)));

    // Decided before the first web process starts; without a working
    // sandbox, or with a display the sandboxed web process could not open,
    // no page would load, so it stays off then.
    if (const auto unavailable = sandbox_unavailable_for_display()) {
        nimbel::write_stderr_line("the web process sandbox is off: " + *unavailable + "\n");
    } else {
        webkit_web_context_set_sandbox_enabled(context, TRUE);
        engine->impl_->sandboxed = true;
    }

    g_signal_connect(context, "download-started", G_CALLBACK(refuse_download), nullptr);

    const std::string cookie_file = (data_dir / "cookies").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager),
                                                 cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);

    const std::string& scheme = engine->impl_->content.scheme;
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer_content_scheme, &engine->impl_->content,
                                           nullptr);
    // A secure context like https, so pages of the shell's own content keep
    // the features browsers reserve for secure origins.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme.c_str());
    // Before the first view: a view takes the context's schemes when it is made.
    bridge::register_request_scheme(context);
    return Result<std::unique_ptr<WebEngine>>::ok(std::move(engine));
}

std::unique_ptr<EngineView> WebEngine::create_view(WebViewOptions options) {
    auto impl = std::make_unique<EngineView::Impl>();
    impl->view = retain_sink(WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(impl_->context.get())));
    impl->navigation = std::move(options.navigation);

    g_signal_connect(impl->view.get(), "decide-policy", G_CALLBACK(EngineView::Impl::on_decide_policy), impl.get());
    g_signal_connect(impl->view.get(), "create", G_CALLBACK(EngineView::Impl::on_create), impl.get());

    impl->page_bridge = bridge::attach(impl->view.get(), std::move(options.bridge));
    return std::unique_ptr<EngineView>(new EngineView(std::move(impl)));
}

}  // namespace nimbel::platform::gtk
