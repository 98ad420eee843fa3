#include "src/tray/alert_text.h"

namespace nimbel::tray {

std::string certificate_alert_body(const std::vector<std::string>& problem_domains) {
    if (problem_domains.empty()) {
        return "Обнаружены проблемы с сертификатами.";
    }
    std::string body = "Проблемы: ";
    for (std::size_t i = 0; i < problem_domains.size(); ++i) {
        if (i > 0) body += ", ";
        body += problem_domains[i];
    }
    return body;
}

std::string release_alert_body(std::string_view version) {
    std::string body = "Доступна новая версия ";
    body += version;
    body += " — откройте приложение, чтобы перейти к загрузке.";
    return body;
}

}  // namespace nimbel::tray
