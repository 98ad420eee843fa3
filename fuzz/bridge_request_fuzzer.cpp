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

// The input as a keyed request whose payload is the input nested `depth`
// arrays deep: the way a page with the key would reach the payload's copy.
std::string nested_request(std::string_view inner, std::size_t depth) {
    std::string text = R"({"key":")" + std::string(run_key) + R"(","cmd":"plugin:menu|append","payload":)";
    text.append(depth, '[');
    text.append(inner.empty() ? std::string_view("0") : inner);
    text.append(depth, ']');
    text += "}";
    return text;
}

// The input padded with blanks to a size around the size bound.
std::string padded_request(std::string_view inner, std::size_t size) {
    std::string text = nested_request(inner, 0);
    if (text.size() < size) text.insert(text.size() - 1, size - text.size(), ' ');
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // First byte: bit 0, is the page the local server's (remote) or the
    // shell's own; bits 1-2, the message is the rest as it is, the rest
    // nested deep in a keyed request (depth from the second byte, up to
    // 64 KiB levels) or padded to around the size bound.
    const bool local = (data[0] & 1) != 0;
    const unsigned shape = (data[0] >> 1) & 3;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::string built;
    switch (shape) {
        case 1: built = nested_request(rest, std::size_t{data[1]} * 256 + (size & 0xff)); break;
        case 2: built = padded_request(rest, bridge::max_message_bytes - 128 + data[1]); break;
        default: built = std::string(reinterpret_cast<const char*>(data) + 1, size - 1); break;
    }
    const std::string_view message(built);
    static const bridge::GrantCheck check = nimbel::shell::program_grant_check();
    const nimbel::PageUrl page = local ? nimbel::PageUrl{"nimbel://localhost/index.html", "nimbel", "localhost"}
                                       : nimbel::PageUrl{"http://127.0.0.1:8123/", "http", "127.0.0.1"};
    const bridge::RequestContext context{run_key, "main", "main", page, check};

    const auto answer = bridge::answer_message(message, context);
    const auto parsed = bridge::parse_message(message, run_key);
    // Past a bound of size or depth a message is refused unread: no answer,
    // one line to write; within both it is never refused.
    const bool within = bridge::message_bounds(message) == bridge::MessageBounds::within;
    if (within != (parsed.kind != bridge::ParsedMessage::Kind::refused)) std::abort();
    if (!within && (answer.kind != bridge::BridgeAnswer::Kind::none || answer.refusal.empty())) std::abort();
    if (message.size() > bridge::max_message_bytes && within) std::abort();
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
