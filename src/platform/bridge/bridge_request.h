#pragma once

// The shell's side of one bridge request, without WebKit: the per-run key, the
// reading of a request message and the answer it gets.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/common/page_url.h"

namespace nimbel::platform::bridge {

// 32 bytes from the kernel's random source (getrandom), hex-encoded: 64
// lower-case characters. Throws std::system_error if the source fails.
std::string generate_session_key();

// The key of this run: generated on first use, the same for the whole process.
const std::string& session_key();

// Equality whose running time depends on the lengths only, not on where the
// texts differ.
bool keys_equal(std::string_view expected, std::string_view given) noexcept;

// Bounds of a message, tested before it is parsed: a larger or deeper one is
// refused unread, so that no page can make the shell's parser or its copies
// run out of memory or stack.
inline constexpr std::size_t max_message_bytes = 1024 * 1024;
inline constexpr std::size_t max_message_depth = 128;

enum class MessageBounds { within, too_large, too_deep };

// Size and nesting depth of JSON text (arrays and objects, brackets inside
// strings not counted), stopping at the first bound passed.
MessageBounds message_bounds(std::string_view message) noexcept;

struct BridgeRequest {
    std::string command;
    nlohmann::json payload;  // the command's arguments; null when not given
};

// What a message turned out to be.
struct ParsedMessage {
    enum class Kind {
        dropped,    // not JSON, not an object, or without the run's key: no answer at all
        refused,    // past a bound of size or depth: no answer, `error` says which
        malformed,  // the right key but no usable command: answered with `error`
        request,
    } kind = Kind::dropped;
    BridgeRequest request;
    std::string error;
};

// `message` is the JSON text the page posted: {"key": ..., "cmd": ..., "payload": ...}.
// Its bounds are tested first; the key is tested next, before anything else
// of the message is looked at.
ParsedMessage parse_message(std::string_view message, std::string_view key);

// One request as the program's grant check sees it.
struct GrantRequest {
    std::string_view command;
    std::string_view window_label;
    std::string_view webview_label;
    const PageUrl& page_url;
};

// The program's grant check: nothing when the request may run, else the text
// it is refused with.
using GrantCheck = std::function<std::optional<std::string>(const GrantRequest&)>;

// Who sent a request and what judges it.
struct RequestContext {
    std::string_view key;
    std::string_view window_label;
    std::string_view webview_label;
    PageUrl page_url;
    const GrantCheck& check;
};

struct BridgeAnswer {
    enum class Kind {
        none,   // dropped: leave the page's request unanswered
        error,  // reject with `error`
    } kind = Kind::none;
    std::string error;
    std::string refusal;  // for a message past a bound: the one line to write to stderr
    std::string command;  // the command asked for, when the message named one
    bool granted = false;
};

// Reads the message, tests the command with the grant check and answers it.
// Granted commands have no implementation in this program and answer
// "command <name> is not available".
BridgeAnswer answer_message(std::string_view message, const RequestContext& context);

}  // namespace nimbel::platform::bridge
