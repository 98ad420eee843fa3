#include "src/platform/bridge/page_bridge.h"

#include <webkit2/webkit2.h>

#include <deque>
#include <stdexcept>
#include <utility>

#include "src/common/fd_io.h"
#include "src/common/url_parts.h"
#include "src/platform/bridge/bridge_request.h"
#include "src/platform/gtk/gobject_ptr.h"
#include "src/platform/bridge/page_scripts.h"

namespace nimbel::platform::bridge {

namespace {

constexpr const char* handler_name = "nimbelBridge";

// Requests dropped for a wrong key are held unanswered, so that the page's
// promise stays pending: a reply released without an answer would settle it.
// Past this many, the oldest is let go.
constexpr std::size_t max_unanswered = 256;

using gtk::GCharPtr;
using gtk::GObjectPtr;

struct UserScriptUnref {
    void operator()(WebKitUserScript* script) const noexcept { webkit_user_script_unref(script); }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const noexcept { webkit_script_message_reply_unref(reply); }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

// Scheme and host of a page address; an address that cannot be read keeps
// only its text (and so counts as remote).
PageUrl split_page_url(const std::string& text) {
    PageUrl url;
    url.text = text;
    if (auto parts = parse_url(text)) {
        url.scheme = std::move(parts->scheme);
        url.host = std::move(parts->host);
    }
    return url;
}

// Everything the signal handlers reach; owned by the bridge, which
// disconnects them before it goes.
struct BridgeState {
    BridgeOptions options;
    std::string committed_uri;
    std::deque<ReplyPtr> unanswered;
};

// The bridge script posts text only; anything else is no request, and is
// not turned into text (an object nested deep enough would take the
// conversion's stack).
std::string message_text(JSCValue* message) {
    if (!jsc_value_is_string(message)) return {};
    GCharPtr text(jsc_value_to_string(message));
    return text ? std::string(text.get()) : std::string();
}

void hold_unanswered(BridgeState& state, WebKitScriptMessageReply* reply) {
    state.unanswered.emplace_back(webkit_script_message_reply_ref(reply));
    if (state.unanswered.size() > max_unanswered) state.unanswered.pop_front();
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer user_data) {
    auto& state = *static_cast<BridgeState*>(user_data);
    try {
        const RequestContext context{
            session_key(),
            state.options.window_label,
            state.options.webview_label,
            split_page_url(state.committed_uri),
            state.options.grant_check,
        };
        const BridgeAnswer answer = answer_message(message_text(message), context);
        if (!answer.refusal.empty()) nimbel::write_stderr_line(answer.refusal + "\n");
        if (answer.kind == BridgeAnswer::Kind::none) {
            hold_unanswered(state, reply);
            return TRUE;
        }
        if (!answer.command.empty() && state.options.request_observer) {
            state.options.request_observer(answer.command, answer.granted);
        }
        webkit_script_message_reply_return_error_message(reply, answer.error.c_str());
    } catch (...) {
        // Nothing may escape into WebKit; the request simply goes unanswered.
        try {
            hold_unanswered(state, reply);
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

        const std::string signal = std::string("script-message-with-reply-received::") + handler_name;
        message_handler_ = g_signal_connect(manager_.get(), signal.c_str(), G_CALLBACK(on_message), state_.get());
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager_.get(), handler_name,
                                                                                    nullptr)) {
            g_signal_handler_disconnect(manager_.get(), message_handler_);
            message_handler_ = 0;
            throw std::runtime_error("the page bridge's request channel is already registered on this web view");
        }
        load_handler_ = g_signal_connect(view_.get(), "load-changed", G_CALLBACK(on_load_changed), state_.get());

        const ScriptValues values{session_key(), handler_name, state_->options.window_label,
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

std::unique_ptr<PageBridge> attach(WebKitWebView* view, BridgeOptions options) {
    return std::make_unique<WebKitPageBridge>(view, std::move(options));
}

}  // namespace nimbel::platform::bridge
