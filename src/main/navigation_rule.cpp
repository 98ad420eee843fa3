#include "src/main/navigation_rule.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>

namespace nimbel::shell {

namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
    void operator()(char* s) const noexcept { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

struct ParsedAddress {
    std::string scheme;
    std::string host;
    std::optional<unsigned> port;  // absent when none was given or it was the default
};

std::string ascii_lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return s;
}

std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    return std::string(CurlString(raw).get());
}

std::optional<ParsedAddress> parse_address(std::string_view text) {
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    if (!url) return std::nullopt;
    const std::string owned(text);
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    ParsedAddress out;
    out.scheme = ascii_lower(get_part(url.get(), CURLUPART_SCHEME).value_or(""));
    out.host = ascii_lower(get_part(url.get(), CURLUPART_HOST).value_or(""));
    if (const auto port = get_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        if (ec == std::errc() && end == port->data() + port->size()) out.port = value;
    }
    return out;
}

}  // namespace

NavigationVerdict decide_navigation(std::string_view url, std::uint16_t server_port) {
    const auto parsed = parse_address(url);
    if (!parsed) {
        // Not a hierarchical URL: mailto:, tel:, data:, about:, or garbage.
        // A web address the parser cannot read is not handed to the browser.
        return NavigationVerdict::cancel;
    }
    if (parsed->host == "127.0.0.1" && parsed->port == server_port) return NavigationVerdict::allow;
    if (parsed->scheme == "http" || parsed->scheme == "https") return NavigationVerdict::open_in_browser;
    return NavigationVerdict::cancel;
}

}  // namespace nimbel::shell
