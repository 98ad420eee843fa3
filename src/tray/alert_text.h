#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/shell_config.h"

namespace nimbel::tray {

// Title of every alert notification: the display name.
inline constexpr std::string_view alert_title = config::display_name;

// The server's text in a body (domain names, the version) has its steering
// characters (controls, bidirectional overrides; see unicode_text.h) shown as
// U+FFFD; the list of domains is never shortened.

// "Проблемы: a, b, c", or a general sentence when no domain is named.
std::string certificate_alert_body(const std::vector<std::string>& problem_domains);

// The release announcement for a normalized version.
std::string release_alert_body(std::string_view version);

}  // namespace nimbel::tray
