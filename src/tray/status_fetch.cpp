#include "src/tray/status_fetch.h"

#include "src/platform/http/http_client.h"

namespace nimbel::tray {

nimbel::Result<TrayStatus> fetch_status(const std::string& url, const std::function<bool()>& before_send) {
    auto response = platform::http_get(url, status_request_timeout, status_body_limit, before_send);
    if (!response) {
        return nimbel::Result<TrayStatus>::fail(response.error());
    }
    if (response.value().status >= 400) {
        return nimbel::Result<TrayStatus>::fail("HTTP status " + std::to_string(response.value().status));
    }
    return parse_tray_status(response.value().body);
}

}  // namespace nimbel::tray
