/*
 * Exercises the bridge's message handling on plain strings, with no web view. Message text meets
 * the size and depth bounds first, then the key check, then the grant check for the page's URL and
 * window, and each group of tests stops at one of these stages. The texts are built around one
 * fixed key, so a test can get it right or slightly wrong at will. The last test covers the
 * scripts that are put into pages and how values are written into them.
 */
#include "src/platform/bridge/bridge_request.h"

#include <gtest/gtest.h>

#include <set>

#include "src/main/web_content.h"
#include "src/platform/bridge/page_scripts.h"

namespace nimbel::platform::bridge {
namespace {

// Same length as a real session key, 64 characters. Since it is one repeated letter, near misses
// are easy to build: one character short, one too many, or a single change at either end.
const std::string key(64, 'a');

std::string message(const nlohmann::json& body) { return body.dump(); }

TEST(SessionKey, ThirtyTwoRandomBytesAsHexOncePerProcess) {
    const std::string first = generate_session_key();
    const std::string second = generate_session_key();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first, second);
    // Compares addresses, not text: session_key() has to hand out one and the same object on each
    // call, while generate_session_key() gives a new value each time.
    EXPECT_EQ(&session_key(), &session_key());
    EXPECT_EQ(session_key().size(), 64u);
}

TEST(SessionKey, ComparisonTable) {
    EXPECT_TRUE(keys_equal(key, key));
    EXPECT_FALSE(keys_equal(key, key.substr(0, 63)));
    EXPECT_FALSE(keys_equal(key, key + "a"));
    EXPECT_FALSE(keys_equal(key, ""));
    // The difference sits in the last character here and in the first on the next line, so a
    // comparison that skips either end fails one of the two.
    EXPECT_FALSE(keys_equal(key, std::string(63, 'a') + "b"));
    EXPECT_FALSE(keys_equal(key, "b" + std::string(63, 'a')));
    EXPECT_FALSE(keys_equal("", ""));  // no key, no match
}

TEST(ParseMessage, DropsWhateverLacksTheKey) {
    // Covers text that is no JSON, JSON that is no object, and a key that is absent, of another
    // type, wrong or one character short. The last entry is cut to 20 characters: 8 for the
    // opening up to the key's quote, then 12 of the key, so the string never closes.
    const std::string dropped[] = {
        "",
        "not json",
        "{\"key\":",
        "[1,2]",
        "\"a string\"",
        message({{"cmd", "plugin:menu|append"}}),
        message({{"key", nullptr}, {"cmd", "plugin:menu|append"}}),
        message({{"key", 42}, {"cmd", "plugin:menu|append"}}),
        message({{"key", "wrong"}, {"cmd", "plugin:menu|append"}}),
        message({{"key", key.substr(1)}, {"cmd", "plugin:menu|append"}}),
        message({{"key", key}}).substr(0, 20),
    };
    for (const auto& text : dropped) {
        EXPECT_EQ(parse_message(text, key).kind, ParsedMessage::Kind::dropped) << text;
    }
}

TEST(ParseMessage, RightKeyWithoutCommandIsMalformed) {
    // The command is missing, a number, or empty. Because the key is right, the result is
    // malformed with an error text, not a silent drop.
    for (const auto& body : {nlohmann::json{{"key", key}}, nlohmann::json{{"key", key}, {"cmd", 5}},
                             nlohmann::json{{"key", key}, {"cmd", ""}}}) {
        const auto parsed = parse_message(body.dump(), key);
        EXPECT_EQ(parsed.kind, ParsedMessage::Kind::malformed) << body;
        EXPECT_FALSE(parsed.error.empty());
    }
}

TEST(ParseMessage, ReadsCommandAndPayload) {
    auto parsed = parse_message(message({{"key", key}, {"cmd", "plugin:menu|append"}, {"payload", {{"a", 1}}}}), key);
    ASSERT_EQ(parsed.kind, ParsedMessage::Kind::request);
    EXPECT_EQ(parsed.request.command, "plugin:menu|append");
    EXPECT_EQ(parsed.request.payload, (nlohmann::json{{"a", 1}}));

    // A request may leave the payload out; it then reads as null and is still a request.
    parsed = parse_message(message({{"key", key}, {"cmd", "plugin:x|y"}}), key);
    ASSERT_EQ(parsed.kind, ParsedMessage::Kind::request);
    EXPECT_TRUE(parsed.request.payload.is_null());
}

// Writes all openings, then all closings: nested(2) is "[[]]". With the object form the innermost
// value is missing, so the text is not valid JSON; that is enough for message_bounds, which is
// expected to judge it all the same.
std::string nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// Joins raw text, so the payload must already be JSON. It sits inside the outer object, which adds
// one level to the payload's own depth.
std::string with_payload(const std::string& payload) {
    return R"({"key":")" + key + R"(","cmd":"plugin:menu|append","payload":)" + payload + "}";
}

TEST(MessageBounds, SizeAndDepthBeforeAnyParsing) {
    struct Case {
        std::string name;
        std::string text;
        MessageBounds bounds;
    };
    // Depth is what is open at once, not the total: 100 levels closed and 100 more opened stay
    // within 128. Brackets inside strings do not count, even after an escaped quote. The 500
    // leading closings must not push the count below zero and wrap it round, or the 128 openings
    // after them would look too deep. Both bounds are inclusive.
    const Case cases[] = {
        {"empty", "", MessageBounds::within},
        {"at the depth bound", nested(max_message_depth), MessageBounds::within},
        {"one deeper", nested(max_message_depth + 1), MessageBounds::too_deep},
        {"objects count too", nested(max_message_depth + 1, R"({"a":)", "}"), MessageBounds::too_deep},
        {"deep but closed in between", nested(100) + nested(100), MessageBounds::within},
        {"brackets in strings do not count", "[\"" + std::string(1000, '[') + "\"]", MessageBounds::within},
        {"an escaped quote does not end the string", R"(["\"[[[[)" + std::string(200, '[') + "\"]",
         MessageBounds::within},
        {"unbalanced closing first", std::string(500, ']') + nested(max_message_depth), MessageBounds::within},
        {"at the size bound", std::string(max_message_bytes, ' '), MessageBounds::within},
        {"one byte more", std::string(max_message_bytes + 1, ' '), MessageBounds::too_large},
        {"a deep payload of the page", with_payload(nested(100000)), MessageBounds::too_deep},
    };
    for (const auto& c : cases) EXPECT_EQ(message_bounds(c.text), c.bounds) << c.name;
}

TEST(ParseMessage, RefusesAMessagePastABoundEvenWithTheKey) {
    const auto deep = parse_message(with_payload(nested(100000)), key);
    EXPECT_EQ(deep.kind, ParsedMessage::Kind::refused);
    EXPECT_EQ(deep.error, "bridge message refused: nested deeper than 128");

    // The payload string alone has as many characters as the whole message may have bytes, so the
    // text around it takes the message over the bound.
    const auto large = parse_message(with_payload("\"" + std::string(max_message_bytes, 'x') + "\""), key);
    EXPECT_EQ(large.kind, ParsedMessage::Kind::refused);
    EXPECT_EQ(large.error, "bridge message refused: larger than 1048576 bytes");

    // Just inside both bounds it is an ordinary request.
    const auto fine = parse_message(with_payload(nested(max_message_depth - 1)), key);
    // 127 nested arrays plus the outer object make 128 levels, exactly the depth bound.
    EXPECT_EQ(fine.kind, ParsedMessage::Kind::request);
    EXPECT_EQ(fine.request.payload.dump(), nested(max_message_depth - 1));
}

// Runs answer_message with the right key and the program's own grant check, leaving the message,
// page and window to each test.
class AnswerMessage : public ::testing::Test {
protected:
    BridgeAnswer answer(const std::string& text, const PageUrl& url, std::string_view window = "main") {
        const RequestContext context{key, window, "main", url, check};
        return answer_message(text, context);
    }
    std::string request(const char* command) { return message({{"key", key}, {"cmd", command}, {"payload", {}}}); }

    const GrantCheck check = shell::program_grant_check();
    const PageUrl server{"http://127.0.0.1:8123/", "http", "127.0.0.1"};
    const PageUrl content{"nimbel://localhost/index.html", "nimbel", "localhost"};
};

TEST_F(AnswerMessage, RemotePageIsRefusedWithTheAclText) {
    for (const char* command : {"plugin:notification|notify", "plugin:notification|request_permission",
                                "plugin:notification|is_permission_granted", "plugin:opener|open_url",
                                "plugin:menu|append"}) {
        // The list includes plugin:menu|append, which the content page is granted in the main
        // window, so here it is the page that decides and not the command.
        const auto a = answer(request(command), server);
        EXPECT_EQ(a.kind, BridgeAnswer::Kind::error);
        EXPECT_EQ(a.error, std::string("Command ") + command + " not allowed by ACL");
        EXPECT_EQ(a.command, command);
        EXPECT_FALSE(a.granted);
    }
}

TEST_F(AnswerMessage, GrantedCommandIsPassedButNotPretendedDone) {
    const auto a = answer(request("plugin:menu|append"), content);
    // A grant and a result are separate: the request passes the check, yet the answer is still an
    // error, with a different text from the ACL refusal.
    EXPECT_TRUE(a.granted);
    EXPECT_EQ(a.kind, BridgeAnswer::Kind::error);
    EXPECT_EQ(a.error, "command plugin:menu|append is not available");

    // Only the window label changes from the call above, and the grant is gone: it depends on the
    // window as well as the page.
    const auto elsewhere = answer(request("plugin:menu|append"), content, "settings");
    EXPECT_FALSE(elsewhere.granted);
    EXPECT_EQ(elsewhere.error, "Command plugin:menu|append not allowed by ACL");
}

TEST_F(AnswerMessage, RefusedMessageIsUnansweredWithOneLineToWrite) {
    // The page gets no answer, and the reason travels in refusal instead. An ordinary request
    // leaves that field empty, so it tells the two apart.
    const auto a = answer(with_payload(nested(100000)), content);
    EXPECT_EQ(a.kind, BridgeAnswer::Kind::none);
    EXPECT_EQ(a.refusal, "bridge message refused: nested deeper than 128");
    EXPECT_TRUE(a.command.empty());
    EXPECT_TRUE(answer(request("plugin:menu|append"), content).refusal.empty());
}

TEST_F(AnswerMessage, WrongKeyIsDroppedBeforeAnythingElse) {
    // Page and command would be granted with the right key, so the silence comes from the key
    // alone.
    const auto a = answer(message({{"key", "0"}, {"cmd", "plugin:menu|append"}}), content);
    EXPECT_EQ(a.kind, BridgeAnswer::Kind::none);
    EXPECT_TRUE(a.command.empty());
}

TEST(PageScripts, SixInOrderWithValuesWrittenAsStringLiterals) {
    std::vector<std::string> names;
    for (const auto& script : page_script_sources()) names.emplace_back(script.name);
    EXPECT_EQ(names, (std::vector<std::string>{"bridge_core", "path_constants", "event_internals", "drag_regions",
                                               "notification", "link_interception"}));

    // The labels hold a quote, U+2028 and a backslash, which must come out escaped to stay inside
    // a JavaScript string literal; "</script>" is expected unchanged.
    const ScriptValues values{"k3y", "scheme://host/", "handler", "win\"dow\u2028", "vi\\ew</script>"};
    const auto with_links = page_scripts(values, true);
    const auto without_links = page_scripts(values, false);
    ASSERT_EQ(with_links.size(), 6u);
    ASSERT_EQ(without_links.size(), 5u);
    // Link interception has to stay last, since switching it off may only remove the final script
    // and leave the other five identical.
    EXPECT_EQ(std::vector<std::string>(with_links.begin(), with_links.end() - 1), without_links);

    const std::string& core = with_links[0];
    EXPECT_EQ(core.find("__NIMBEL_KEY__"), std::string::npos);
    EXPECT_EQ(core.find("__NIMBEL_WINDOW_LABEL__"), std::string::npos);
    EXPECT_NE(core.find("const key = \"k3y\";"), std::string::npos);
    EXPECT_NE(core.find("const requestUrl = \"scheme://host/\";"), std::string::npos);
    EXPECT_NE(core.find("\"win\\\"dow\\u2028\""), std::string::npos);
    EXPECT_NE(core.find("\"vi\\\\ew</script>\""), std::string::npos);
    EXPECT_NE(core.find("__NIMBEL_INTERNALS__"), std::string::npos);  // not a placeholder
}

}  // namespace
}  // namespace nimbel::platform::bridge
