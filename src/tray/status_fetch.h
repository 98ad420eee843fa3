#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "src/common/result.h"
#include "src/tray/tray_status.h"

namespace nimbel::tray {

inline constexpr std::chrono::milliseconds status_request_timeout{5000};
// Larger answers are cut off and count as failed polls.
inline constexpr std::size_t status_body_limit = 1024 * 1024;

// One GET of `url` on a fresh connection with an overall time-out of five
// seconds. Fails on a transport error, a status of 400 or more, or a body that
// is not a valid tray status. `before_send`, when given, is asked once the
// connection is made and before the request goes out: false fails the fetch
// with nothing sent.
nimbel::Result<TrayStatus> fetch_status(const std::string& url, const std::function<bool()>& before_send = {});

}  // namespace nimbel::tray
