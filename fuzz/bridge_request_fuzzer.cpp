// Messages a page may post to the bridge: any text, any key, any command.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/grant_table.h"
#include "src/main/web_content.h"
#include "src/platform/bridge/bridge_request.h"

namespace bridge = nimbel::platform::bridge;

namespace {

constexpr std::string_view run_key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First byte: is the page the local server's (remote) or the shell's own.
    const bool local = (data[0] & 1) != 0;
    const std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const bridge::GrantCheck check = nimbel::shell::program_grant_check();
    const nimbel::PageUrl page = local ? nimbel::PageUrl{"nimbel://localhost/index.html", "nimbel", "localhost"}
                                       : nimbel::PageUrl{"http://127.0.0.1:8123/", "http", "127.0.0.1"};
    const bridge::RequestContext context{run_key, "main", "main", page, check};

    const auto answer = bridge::answer_message(message, context);
    const auto parsed = bridge::parse_message(message, run_key);
    // A message without the run's key is never answered.
    if (parsed.kind == bridge::ParsedMessage::Kind::dropped && answer.kind != bridge::BridgeAnswer::Kind::none) {
        std::abort();
    }
    // The server's pages may run nothing: every request of theirs is refused
    // with the refusal text, never carried out.
    if (!local && parsed.kind == bridge::ParsedMessage::Kind::request) {
        if (answer.granted || answer.kind != bridge::BridgeAnswer::Kind::error ||
            answer.error != nimbel::config::refusal_text(parsed.request.command)) {
            std::abort();
        }
    }
    return 0;
}
