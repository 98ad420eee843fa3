#include "src/platform/gtk/scheme_response.h"

#include <webkit2/webkit2.h>

#include "src/platform/gtk/gobject_ptr.h"

namespace nimbel::platform::gtk {

void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeAnswer& answer) {
    const Owned<GBytes, g_bytes_unref> bytes(g_bytes_new(answer.body.data(), answer.body.size()));
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));

    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), answer.status, answer.reason.c_str());
    webkit_uri_scheme_response_set_content_type(response.get(), answer.mime_type.c_str());
    if (!answer.headers.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : answer.headers) {
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them over
    }
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void fail_scheme_request(WebKitURISchemeRequest* request, const char* message) {
    // WebKit does not take this error over, so the pointer frees it on return.
    GErrorPtr failure(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message));
    webkit_uri_scheme_request_finish_error(request, failure.get());
}

}  // namespace nimbel::platform::gtk
