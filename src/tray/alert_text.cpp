#include "src/tray/alert_text.h"

#include "src/common/unicode_text.h"

namespace nimbel::tray {
namespace {

// Server text as it may appear in a notification: nothing in it breaks the
// body's lines or turns the reading order of what follows.
std::string shown(std::string_view server_text) {
    return neutralize_steering_characters(server_text, SteeringReplacement::replacement_character);
}

}  // namespace

std::string certificate_alert_body(const std::vector<std::string>& problem_domains) {
    if (problem_domains.empty()) {
        return "Обнаружены проблемы с сертификатами.";
    }
    std::string body = "Проблемы: ";
    for (std::size_t i = 0; i < problem_domains.size(); ++i) {
        if (i > 0) body += ", ";
        body += shown(problem_domains[i]);
    }
    return body;
}

std::string release_alert_body(std::string_view version) {
    std::string body = "Доступна новая версия ";
    body += shown(version);
    body += " — откройте приложение, чтобы перейти к загрузке.";
    return body;
}

}  // namespace nimbel::tray
