#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "src/common/result.h"

namespace nimbel::platform {

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Registers the HTTP client's types, and those of the connections it makes,
// on the calling thread. Call on the GUI thread before any thread calls
// http_get: a type first used on another thread while GTK or WebKit register
// theirs can deadlock both on GLib's type locks.
void prepare_http_types();

// One GET of `url` on a fresh connection that is closed afterwards, with no
// proxy, no redirects and no headers of our own. `timeout` bounds the whole
// exchange. A body longer than `max_body` bytes aborts the transfer with an
// error. Any HTTP status is a response; only transport failures are errors.
// `before_send`, when given, is asked once the connection is made and before
// anything is sent on it: false shuts the connection down unused and fails
// the exchange.
nimbel::Result<HttpResponse> http_get(const std::string& url, std::chrono::milliseconds timeout,
                                      std::size_t max_body, const std::function<bool()>& before_send = {});

}  // namespace nimbel::platform
