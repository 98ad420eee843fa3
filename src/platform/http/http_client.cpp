#include "src/platform/http/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace nimbel::platform {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// curl_global_init is not thread-safe in every libcurl build; run it once.
CURLcode global_init_once() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

struct BodySink {
    std::string body;
    std::size_t max_body = 0;
    bool too_large = false;
};

// Called by libcurl with each piece of the body; returning less than it was
// given aborts the transfer.
extern "C" std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    if (bytes > sink->max_body - sink->body.size()) {
        sink->too_large = true;
        return 0;
    }
    try {
        sink->body.append(data, bytes);
    } catch (...) {
        return 0;
    }
    return bytes;
}

}  // namespace

nimbel::Result<HttpResponse> http_get(const std::string& url, std::chrono::milliseconds timeout,
                                      std::size_t max_body) {
    using R = nimbel::Result<HttpResponse>;
    if (const CURLcode init = global_init_once(); init != CURLE_OK) {
        return R::fail(std::string("failed to initialise libcurl: ") + curl_easy_strerror(init));
    }
    EasyHandle handle(curl_easy_init());
    if (!handle) {
        return R::fail("failed to create an HTTP request handle");
    }
    CURL* curl = handle.get();

    BodySink sink;
    sink.max_body = max_body;
    char error_text[CURL_ERROR_SIZE] = {};

    const auto timeout_ms = static_cast<long>(timeout.count() > 0 ? timeout.count() : 1);
    bool options_ok = true;
    const auto set = [&options_ok](CURLcode code) { options_ok = options_ok && code == CURLE_OK; };
    set(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
    set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms));
    set(curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L));
    set(curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L));
    // An empty proxy disables every proxy, including http_proxy and friends
    // from the environment.
    set(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body)));
    set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body));
    set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink));
    set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text));
    if (!options_ok) {
        return R::fail("failed to configure the HTTP request");
    }

    const CURLcode code = curl_easy_perform(curl);
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return R::fail("response body larger than " + std::to_string(max_body) + " bytes");
    }
    if (code != CURLE_OK) {
        return R::fail(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code)));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return R::ok(HttpResponse{status, std::move(sink.body)});
}

}  // namespace nimbel::platform
