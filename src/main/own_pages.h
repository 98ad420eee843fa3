#pragma once

// The shell's own pages, shown in the main window while no server answers,
// and the words they and the give-up notification use. Plain code.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbel::shell {

// The pages, from the content scheme.
inline constexpr const char* restarting_page = "nimbel://localhost/server-restarting.html";
inline constexpr const char* gave_up_page = "nimbel://localhost/server-stopped.html";
// Shown once the page's web process kept ending (web_process_deaths.h),
// with the same button, which loads the server's page again.
inline constexpr const char* page_stopped_page = "nimbel://localhost/page-stopped.html";
// The given-up page's button. The main window's navigation rule acts on it
// (a new start) while the shell offers one; nothing serves it.
inline constexpr const char* retry_address = "nimbel://localhost/retry";

// The page's address with what happened, in Russian, as its "what" query
// parameter, and the server's last lines of standard error, each as one
// "line" query parameter in order: the page shows them as text.
std::string own_page_address(std::string_view page, std::string_view what,
                             const std::vector<std::string>& lines = {});

// What happened to the server, in Russian, from its wait status (none: it
// could not be collected): "Сервер завершил работу с кодом 1.", "Сервер был
// остановлен сигналом 9 (SIGKILL).", "Сервер остановился."
std::string describe_exit_in_russian(std::optional<int> wait_status);

// A start that did not answer within the readiness wait and was stopped.
inline constexpr const char* no_answer_description = "Сервер не ответил вовремя и был остановлен.";
// A running server whose port was found without its listener, or with
// another program's.
inline constexpr const char* port_lost_description =
    "Сервер перестал отвечать на своём порту и был остановлен.";
// A start that could not be made at all.
inline constexpr const char* not_started_description = "Сервер не удалось запустить.";

// The notification raised once when the shell gives up, under the display name.
inline constexpr const char* gave_up_notification_body =
    "Мониторинг сертификатов остановлен: локальный сервер не удалось запустить снова. "
    "Чтобы возобновить его, откройте окно приложения и нажмите «Запустить снова».";

}  // namespace nimbel::shell
