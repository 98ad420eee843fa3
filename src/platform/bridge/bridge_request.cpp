/*
 * Turns the text a page posts into the answer it gets. answer_message hands the text to
 * parse_message, which tests size and depth, then the key, then the command, and stops at the
 * first test that fails. Only a message that passes them all reaches the grant check. The key to
 * compare with arrives in the context; session_key supplies one that stays the same until the
 * process ends.
 */
#include "src/platform/bridge/bridge_request.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace nimbel::platform::bridge {

std::string generate_session_key() {
    std::array<unsigned char, 32> bytes{};
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `filled` until all 32 are there.
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    key.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        key.push_back(digits[b >> 4]);
        key.push_back(digits[b & 0x0f]);
    }
    return key;
}

const std::string& session_key() {
    // A local static is initialised once even when threads race here; if the generator throws, the
    // next call tries again.
    static const std::string key = generate_session_key();
    return key;
}

bool keys_equal(std::string_view expected, std::string_view given) noexcept {
    // Walk the expected key in full whatever is given, so that neither a
    // differing position nor the given length shortens the loop.
    unsigned difference = expected.size() == given.size() ? 0u : 1u;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0u;
        difference |= static_cast<unsigned char>(expected[i]) ^ g;
    }
    // An empty expected key matches nothing; without this test, two empty texts would leave
    // `difference` at 0 and count as equal.
    return difference == 0 && !expected.empty();
}

MessageBounds message_bounds(std::string_view message) noexcept {
    if (message.size() > max_message_bytes) return MessageBounds::too_large;
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : message) {
        if (in_string) {
            // A backslash shields just the character after it: in "a\"[" the inner quote does not
            // end the string, so the bracket is not counted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                // The bound itself is allowed: the 128th open bracket passes, the 129th is
                // refused.
                if (++depth > max_message_depth) return MessageBounds::too_deep;
                break;
            case ']':
            case '}':
                // Stray closing brackets are left for the parser to reject; the guard keeps the
                // unsigned depth from wrapping below 0.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return MessageBounds::within;
}

ParsedMessage parse_message(std::string_view message, std::string_view key) {
    ParsedMessage parsed;
    switch (message_bounds(message)) {
        case MessageBounds::within: break;
        case MessageBounds::too_large:
            parsed.kind = ParsedMessage::Kind::refused;
            parsed.error = "bridge message refused: larger than " + std::to_string(max_message_bytes) + " bytes";
            return parsed;
        case MessageBounds::too_deep:
            parsed.kind = ParsedMessage::Kind::refused;
            parsed.error = "bridge message refused: nested deeper than " + std::to_string(max_message_depth);
            return parsed;
    }
    auto json = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
    // Text that fails to parse yields a discarded value, which is no object either, so both cases
    // return the default kind, dropped.
    if (!json.is_object()) return parsed;
    const auto given_key = json.find("key");
    if (given_key == json.end() || !given_key->is_string()) return parsed;
    if (!keys_equal(key, given_key->get_ref<const std::string&>())) return parsed;

    // The key has matched by now, so a bad command earns an error answer instead of silence.
    const auto command = json.find("cmd");
    if (command == json.end() || !command->is_string() || command->get_ref<const std::string&>().empty()) {
        parsed.kind = ParsedMessage::Kind::malformed;
        parsed.error = "malformed bridge request: no command";
        return parsed;
    }
    parsed.kind = ParsedMessage::Kind::request;
    parsed.request.command = command->get<std::string>();
    if (const auto payload = json.find("payload"); payload != json.end()) parsed.request.payload = std::move(*payload);
    return parsed;
}

BridgeAnswer answer_message(std::string_view message, const RequestContext& context) {
    BridgeAnswer answer;
    auto parsed = parse_message(message, context.key);
    switch (parsed.kind) {
        case ParsedMessage::Kind::dropped:
            return answer;
        case ParsedMessage::Kind::refused:
            answer.refusal = std::move(parsed.error);
            return answer;
        case ParsedMessage::Kind::malformed:
            answer.kind = BridgeAnswer::Kind::error;
            answer.error = std::move(parsed.error);
            return answer;
        case ParsedMessage::Kind::request:
            break;
    }
    // Stored before the check, so that a refused command is reported as well; the grant request's
    // view of it points into `answer`.
    answer.command = parsed.request.command;
    answer.kind = BridgeAnswer::Kind::error;
    if (auto refused =
            context.check(GrantRequest{answer.command, context.window_label, context.webview_label, context.page_url})) {
        answer.error = std::move(*refused);
        return answer;
    }
    answer.granted = true;
    answer.error = "command " + answer.command + " is not available";
    return answer;
}

}  // namespace nimbel::platform::bridge
