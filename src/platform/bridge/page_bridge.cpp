#include "src/platform/bridge/page_bridge.h"

#include <webkit2/webkit2.h>

#include <deque>
#include <stdexcept>
#include <utility>

#include "src/common/fd_io.h"
#include "src/common/queued_line_writer.h"
#include "src/common/url_parts.h"
#include "src/platform/bridge/page_scripts.h"
#include "src/platform/gtk/gobject_ptr.h"
#include "src/platform/gtk/scheme_response.h"

namespace nimbel::platform::bridge {

namespace {

// Requests reach the shell through its request scheme: the page posts the
// request's text there and reads the answer from the response, and the shell
// never holds a script value of the page. Where the page's content security
// policy keeps it from the scheme, the script message channel carries the
// same text instead.
constexpr const char* request_url = "nimbel-bridge://localhost/";
constexpr const char* handler_name = "nimbelBridge";

// Messages of the script message channel dropped for a wrong key are held
// unanswered, so that the page's promise stays pending: a reply released
// without an answer would settle it. Past this many, the oldest is let go.
constexpr std::size_t max_unanswered = 256;

using gtk::GCharPtr;
using gtk::GObjectPtr;

using UserScriptPtr = gtk::Owned<WebKitUserScript, webkit_user_script_unref>;
using ReplyPtr = gtk::Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// Where a web view's bridge state and a context's scheme registration are
// kept: bridge_state_quark() and request_scheme_quark().
G_DEFINE_QUARK(nimbel-page-bridge-state, bridge_state)
G_DEFINE_QUARK(nimbel-page-bridge-scheme, request_scheme)

// Scheme and host of a page address; an address that cannot be read keeps
// only its text (and so counts as remote).
PageUrl split_page_url(const std::string& text) {
    auto parts = parse_url(text);
    if (!parts) return PageUrl{text, {}, {}};
    return PageUrl{text, std::move(parts->scheme), std::move(parts->host)};
}

// Everything the signal handlers reach; owned by the bridge, which
// disconnects them before it goes.
struct BridgeState {
    BridgeOptions options;
    std::string committed_uri;
    std::deque<ReplyPtr> unanswered;
};

void hold_unanswered(BridgeState& state, ReplyPtr request) {
    state.unanswered.push_back(std::move(request));
    if (state.unanswered.size() > max_unanswered) state.unanswered.pop_front();
}

// A page can send refused messages as fast as it likes: their line is
// rate-limited.
LimitedLineKind refusal_lines{"bridge message refused"};

// The answer to one request's text, whichever way it came; the refusal line
// is written here.
BridgeAnswer answer_request_text(BridgeState& state, std::string_view text) {
    const RequestContext context{
        session_key(),
        state.options.window_label,
        state.options.webview_label,
        split_page_url(state.committed_uri),
        state.options.grant_check,
    };
    BridgeAnswer answer = answer_message(text, context);
    if (!answer.refusal.empty()) nimbel::write_stderr_line_limited(refusal_lines, answer.refusal + "\n");
    return answer;
}

// ------------------------------------------------------------ request scheme

// The request's body, read up to one byte past the size bound, so that a
// larger one is refused as such without being read whole.
std::string request_body(WebKitURISchemeRequest* request) {
    std::string text;
    auto body = gtk::adopt(webkit_uri_scheme_request_get_http_body(request));
    if (!body) return text;
    char chunk[16 * 1024];
    while (text.size() <= max_message_bytes) {
        const gssize got = g_input_stream_read(body.get(), chunk, sizeof chunk, nullptr, nullptr);
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    if (text.size() > max_message_bytes + 1) text.resize(max_message_bytes + 1);
    return text;
}

// The response's body: {"error": text}.
std::string answer_body(const BridgeAnswer& answer) {
    return nlohmann::json{{"error", answer.error}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A JSON answer that pages of every origin may read and nothing keeps.
void finish_json(WebKitURISchemeRequest* request, unsigned status, const char* reason, std::string body) {
    gtk::finish_scheme_request(request, gtk::SchemeAnswer{status,
                                                          reason,
                                                          "application/json",
                                                          std::move(body),
                                                          {{"Access-Control-Allow-Origin", "*"},
                                                           {"Cache-Control", "no-store"}}});
}

// No content: the request carried no message the shell answers.
void finish_without_answer(WebKitURISchemeRequest* request) { finish_json(request, 204, "No Content", {}); }

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    try {
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        auto* state = view != nullptr ? static_cast<BridgeState*>(g_object_get_qdata(G_OBJECT(view),
                                                                                     bridge_state_quark()))
                                      : nullptr;
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        if (state == nullptr || method == nullptr || std::string_view(method) != "POST") {
            gtk::fail_scheme_request(request, "no bridge request");
            return;
        }
        const BridgeAnswer answer = answer_request_text(*state, request_body(request));
        // WebKit keeps the whole body of a scheme request until the request
        // is finished, so a message that gets no answer is finished at once,
        // with no content: the bridge script takes that for no answer and
        // leaves its promise pending.
        if (answer.kind == BridgeAnswer::Kind::none) {
            finish_without_answer(request);
            return;
        }
        finish_json(request, 200, "OK", answer_body(answer));
    } catch (...) {
        // Nothing may escape into WebKit; the request is let go without an
        // answer, and with it what WebKit holds of it.
        try {
            finish_without_answer(request);
        } catch (...) {
        }
    }
}

// ------------------------------------------------- script message channel

// The bridge script posts text only; anything else is no request, and is
// not turned into text (an object nested deep enough would take the
// conversion's stack).
std::string message_text(JSCValue* message) {
    if (!jsc_value_is_string(message)) return {};
    GCharPtr text(jsc_value_to_string(message));
    return text ? std::string(text.get()) : std::string();
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer user_data) {
    auto& state = *static_cast<BridgeState*>(user_data);
    try {
        const BridgeAnswer answer = answer_request_text(state, message_text(message));
        if (answer.kind == BridgeAnswer::Kind::none) {
            hold_unanswered(state, ReplyPtr(webkit_script_message_reply_ref(reply)));
            return TRUE;
        }
        webkit_script_message_reply_return_error_message(reply, answer.error.c_str());
    } catch (...) {
        // Nothing may escape into WebKit; the request simply goes unanswered.
        try {
            hold_unanswered(state, ReplyPtr(webkit_script_message_reply_ref(reply)));
        } catch (...) {
        }
    }
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer user_data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto& state = *static_cast<BridgeState*>(user_data);
    try {
        const char* uri = webkit_web_view_get_uri(view);
        state.committed_uri = uri != nullptr ? uri : "";
    } catch (...) {
        state.committed_uri.clear();
    }
}

class WebKitPageBridge final : public PageBridge {
public:
    WebKitPageBridge(WebKitWebView* view, BridgeOptions options)
        : state_(std::make_unique<BridgeState>()),
          view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
          manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(view)))) {
        state_->options = std::move(options);
        if (const char* uri = webkit_web_view_get_uri(view)) state_->committed_uri = uri;
        if (g_object_get_qdata(G_OBJECT(webkit_web_view_get_context(view)), request_scheme_quark()) == nullptr) {
            throw std::runtime_error("the page bridge's request scheme is not registered on this web view's context");
        }
        if (g_object_get_qdata(G_OBJECT(view), bridge_state_quark()) != nullptr) {
            throw std::runtime_error("this web view already has a page bridge");
        }

        const std::string signal = std::string("script-message-with-reply-received::") + handler_name;
        message_handler_ = g_signal_connect(manager_.get(), signal.c_str(), G_CALLBACK(on_message), state_.get());
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager_.get(), handler_name,
                                                                                    nullptr)) {
            g_signal_handler_disconnect(manager_.get(), message_handler_);
            message_handler_ = 0;
            throw std::runtime_error("the page bridge's request channel is already registered on this web view");
        }
        load_handler_ = g_signal_connect(view_.get(), "load-changed", G_CALLBACK(on_load_changed), state_.get());
        g_object_set_qdata(G_OBJECT(view_.get()), bridge_state_quark(), state_.get());

        const ScriptValues values{session_key(), request_url, handler_name, state_->options.window_label,
                                  state_->options.webview_label};
        for (const auto& source : page_scripts(values, state_->options.link_interception)) {
            UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                        nullptr));
            webkit_user_content_manager_add_script(manager_.get(), script.get());
            scripts_.push_back(std::move(script));
        }
    }

    ~WebKitPageBridge() override {
        g_object_set_qdata(G_OBJECT(view_.get()), bridge_state_quark(), nullptr);
        if (load_handler_ != 0) g_signal_handler_disconnect(view_.get(), load_handler_);
        if (message_handler_ != 0) {
            g_signal_handler_disconnect(manager_.get(), message_handler_);
            webkit_user_content_manager_unregister_script_message_handler(manager_.get(), handler_name);
        }
        for (const auto& script : scripts_) webkit_user_content_manager_remove_script(manager_.get(), script.get());
    }

    WebKitPageBridge(const WebKitPageBridge&) = delete;
    WebKitPageBridge& operator=(const WebKitPageBridge&) = delete;

private:
    std::unique_ptr<BridgeState> state_;
    GObjectPtr<WebKitWebView> view_;
    GObjectPtr<WebKitUserContentManager> manager_;
    std::vector<UserScriptPtr> scripts_;
    gulong message_handler_ = 0;
    gulong load_handler_ = 0;
};

}  // namespace

void register_request_scheme(WebKitWebContext* context) {
    if (g_object_get_qdata(G_OBJECT(context), request_scheme_quark()) != nullptr) return;
    webkit_web_context_register_uri_scheme(context, request_scheme, on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Reachable from the pages of every origin, the shell's own secure ones included.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, request_scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, request_scheme);
    g_object_set_qdata(G_OBJECT(context), request_scheme_quark(), GINT_TO_POINTER(1));
}

std::unique_ptr<PageBridge> attach(WebKitWebView* view, BridgeOptions options) {
    return std::make_unique<WebKitPageBridge>(view, std::move(options));
}

}  // namespace nimbel::platform::bridge
