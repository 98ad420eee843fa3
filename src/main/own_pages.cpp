#include "src/main/own_pages.h"

#include <sys/wait.h>

#include <cstring>

namespace nimbel::shell {
namespace {

// `value` percent-encoded onto `out`, every byte but the unreserved ones.
void append_query_value(std::string& out, std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
}

}  // namespace

std::string own_page_address(std::string_view page, std::string_view what, const std::vector<std::string>& lines) {
    std::string out(page);
    out += "?what=";
    append_query_value(out, what);
    for (const auto& line : lines) {
        out += "&line=";
        append_query_value(out, line);
    }
    return out;
}

std::string describe_exit_in_russian(std::optional<int> wait_status) {
    if (wait_status) {
        const int status = *wait_status;
        if (WIFEXITED(status)) return "Сервер завершил работу с кодом " + std::to_string(WEXITSTATUS(status)) + ".";
        if (WIFSIGNALED(status)) {
            const int sig = WTERMSIG(status);
            std::string text = "Сервер был остановлен сигналом " + std::to_string(sig);
            // A signal without an abbreviation yields null here, and the sentence then keeps the
            // number alone.
            if (const char* name = ::sigabbrev_np(sig)) text += std::string(" (SIG") + name + ")";
            return text + ".";
        }
    }
    return "Сервер остановился.";
}

}  // namespace nimbel::shell
