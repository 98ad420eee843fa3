#include "src/platform/http/http_client.h"

#include <libsoup/soup.h>

#include <array>
#include <memory>

#include "src/platform/gtk/gobject_ptr.h"

namespace nimbel::platform {
namespace {

using gtk::adopt;
using gtk::GErrorPtr;
using gtk::GObjectPtr;

// No proxy, not even one from the environment; no content decoding, so no
// Accept-Encoding header of our own.
GObjectPtr<SoupSession> new_session() {
    GObjectPtr<SoupSession> session(SOUP_SESSION(g_object_new(SOUP_TYPE_SESSION, "proxy-resolver", nullptr, nullptr)));
    soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
    soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_SNIFFER);
    return session;
}

void destroy_source(GSource* source) noexcept {
    g_source_destroy(source);
    g_source_unref(source);
}

// One request and its body read. Every asynchronous step ends in a callback
// that either starts the next step or sets `done`, so once `done` is set no
// operation refers to this object any more.
struct Exchange {
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    GObjectPtr<GInputStream> body_stream;
    std::array<char, 16384> buffer{};
    std::string body;
    std::size_t max_body = 0;
    bool done = false;
    bool too_large = false;
    bool timed_out = false;
    bool refused = false;  // before_send said no
    const std::function<bool()>* before_send = nullptr;
    GErrorPtr error;
};

// The connection is made and nothing is sent yet: the last moment to ask
// whether the peer may have the request. A refused connection is shut down
// at once, so nothing can be written on it, and the exchange cancelled.
extern "C" void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream* connection,
                                 gpointer user) noexcept {
    auto& exchange = *static_cast<Exchange*>(user);
    if (event != G_SOCKET_CLIENT_CONNECTED || exchange.refused) return;
    bool allowed = false;
    try {
        allowed = (*exchange.before_send)();
    } catch (...) {
    }
    if (allowed) return;
    exchange.refused = true;
    if (G_IS_SOCKET_CONNECTION(connection)) {
        g_socket_shutdown(g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection)), TRUE, TRUE, nullptr);
    }
    g_cancellable_cancel(exchange.cancellable.get());
}

void read_next(Exchange& exchange);

// Finishes one read: a negative count is an error, zero is the end of the body, and anything else
// is appended before the next read starts.
extern "C" void on_read(GObject* stream, GAsyncResult* result, gpointer user) noexcept {
    auto& exchange = *static_cast<Exchange*>(user);
    GError* error = nullptr;
    const gssize count = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &error);
    if (count < 0) {
        exchange.error.reset(error);
        exchange.done = true;
        return;
    }
    if (count == 0) {
        exchange.done = true;
        return;
    }
    const auto bytes = static_cast<std::size_t>(count);
    // The body never exceeds max_body, so the subtraction cannot wrap. With a limit of 100 and 90
    // bytes held, a chunk of 10 still fits and one of 11 ends the exchange.
    if (bytes > exchange.max_body - exchange.body.size()) {
        exchange.too_large = true;
        exchange.done = true;
        return;
    }
    // No exception may leave a callback called from C, and noexcept would end the process, so a
    // failed allocation becomes an ordinary error.
    try {
        exchange.body.append(exchange.buffer.data(), bytes);
    } catch (...) {
        exchange.error.reset(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "out of memory for the body"));
        exchange.done = true;
        return;
    }
    read_next(exchange);
}

// Each read reuses the same buffer, which is why the next one starts only after on_read has copied
// the last chunk out.
void read_next(Exchange& exchange) {
    g_input_stream_read_async(exchange.body_stream.get(), exchange.buffer.data(), exchange.buffer.size(),
                              G_PRIORITY_DEFAULT, exchange.cancellable.get(), &on_read, &exchange);
}

extern "C" void on_sent(GObject* session, GAsyncResult* result, gpointer user) noexcept {
    auto& exchange = *static_cast<Exchange*>(user);
    GError* error = nullptr;
    GInputStream* stream = soup_session_send_finish(SOUP_SESSION(session), result, &error);
    if (stream == nullptr) {
        exchange.error.reset(error);
        exchange.done = true;
        return;
    }
    // Takes over the reference that the finish call returned.
    exchange.body_stream = adopt(stream);
    read_next(exchange);
}

// Only cancels and leaves done alone: the pending operation still has to report back through its
// callback, which then sets done. Setting it here would let http_get return while that operation
// still points to the Exchange.
extern "C" gboolean on_timeout(gpointer user) noexcept {
    auto& exchange = *static_cast<Exchange*>(user);
    exchange.timed_out = true;
    g_cancellable_cancel(exchange.cancellable.get());
    return G_SOURCE_REMOVE;
}

bool is_http_url(const std::string& url) {
    const char* scheme = g_uri_peek_scheme(url.c_str());  // interned, lower case
    if (scheme == nullptr) return false;
    const std::string_view name(scheme);
    return name == "http" || name == "https";
}

}  // namespace

void prepare_http_types() {
    g_type_ensure(G_TYPE_SOCKET_CLIENT);
    g_type_ensure(G_TYPE_SOCKET_CONNECTION);
    g_type_ensure(G_TYPE_TCP_CONNECTION);
    g_type_ensure(G_TYPE_INET_SOCKET_ADDRESS);
    g_type_ensure(G_TYPE_NETWORK_ADDRESS);
    g_type_ensure(G_TYPE_RESOLVER);
    g_type_ensure(G_TYPE_MEMORY_INPUT_STREAM);
    g_type_ensure(G_TYPE_TASK);
    // A session and a message made as http_get makes them, so that their
    // classes and what they set up are initialised here.
    GObjectPtr<SoupSession> session = new_session();
    GObjectPtr<SoupMessage> message(soup_message_new(SOUP_METHOD_GET, "http://127.0.0.1/"));
    GObjectPtr<GCancellable> cancellable(g_cancellable_new());
}

nimbel::Result<HttpResponse> http_get(const std::string& url, std::chrono::milliseconds timeout,
                                      std::size_t max_body, const std::function<bool()>& before_send) {
    using R = nimbel::Result<HttpResponse>;
    if (url.find('\0') != std::string::npos || !is_http_url(url)) {
        return R::fail("not an http or https address: " + url);
    }
    // The thread's own default context while the exchange lasts, so that the
    // session created under it dispatches only there.
    gtk::GMainContextPtr context(g_main_context_new());
    gtk::Owned<GMainContextPusher, g_main_context_pusher_free> pusher(g_main_context_pusher_new(context.get()));
    GObjectPtr<SoupSession> session = new_session();
    GObjectPtr<SoupMessage> message(soup_message_new(SOUP_METHOD_GET, url.c_str()));
    if (!message) return R::fail("not a valid address: " + url);
    soup_message_add_flags(message.get(), static_cast<SoupMessageFlags>(SOUP_MESSAGE_NO_REDIRECT |
                                                                        SOUP_MESSAGE_NEW_CONNECTION));

    Exchange exchange;
    exchange.max_body = max_body;
    gulong network_events = 0;
    if (before_send) {
        exchange.before_send = &before_send;
        network_events = g_signal_connect(message.get(), "network-event", G_CALLBACK(&on_network_event), &exchange);
    }

    const auto timeout_ms = static_cast<guint>(timeout.count() > 0 ? timeout.count() : 1);
    gtk::Owned<GSource, destroy_source> timer(g_timeout_source_new(timeout_ms));
    g_source_set_callback(timer.get(), &on_timeout, &exchange, nullptr);
    g_source_attach(timer.get(), context.get());

    soup_session_send_async(session.get(), message.get(), G_PRIORITY_DEFAULT, exchange.cancellable.get(),
                            &on_sent, &exchange);
    while (!exchange.done) g_main_context_iteration(context.get(), TRUE);
    timer.reset();
    exchange.body_stream.reset();
    soup_session_abort(session.get());
    const long status = soup_message_get_status(message.get());
    if (network_events != 0) g_signal_handler_disconnect(message.get(), network_events);
    message.reset();
    session.reset();
    // Closing the connection finishes on the context; let it, so that
    // nothing is left referring to the context when it goes.
    while (g_main_context_pending(context.get())) g_main_context_iteration(context.get(), FALSE);

    if (exchange.refused) return R::fail("the connection's peer was refused before the request");
    if (exchange.too_large) return R::fail("response body larger than " + std::to_string(max_body) + " bytes");
    if (exchange.timed_out) return R::fail("no complete answer within " + std::to_string(timeout_ms) + " ms");
    if (exchange.error) return R::fail(exchange.error->message);
    return R::ok(HttpResponse{status, std::move(exchange.body)});
}

}  // namespace nimbel::platform
