/*
 * Checks how parse_tray_status turns a JSON body into a TrayStatus or an error. One test walks a
 * table of valid bodies and compares each result with a whole expected status, so a member changed
 * by mistake fails as surely as one not read. A second walks a table of invalid bodies and wants a
 * failure with a non-empty error text. The last feeds in one extremely deep unknown value.
 * Together they fix the contract: known keys are strict about type and repetition, while unknown
 * keys are skipped but must still be well-formed JSON.
 */
#include "src/tray/tray_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbel::tray {
namespace {

// One row of the acceptance table. The name is shown by SCOPED_TRACE when a check fails, which
// tells the rows of the shared loop apart.
struct AcceptedCase {
    const char* name;
    std::string body;
    TrayStatus expected;
};

// Sets just the required member and leaves the rest as TrayStatus initialises them, so a case
// built on it also checks what the parser yields for absent keys.
TrayStatus with(bool problems) {
    TrayStatus status;
    status.has_problems = problems;
    return status;
}

// Builds the rows in code because several expected values need members set one at a time; the
// inner blocks let each reuse the name s.
std::vector<AcceptedCase> accepted_cases() {
    std::vector<AcceptedCase> cases;
    cases.push_back({"only_required_key_gives_defaults", R"({"has_problems":false})", with(false)});
    {
        TrayStatus s = with(true);
        s.problem_domains = {"a.example", "b.example"};
        s.last_new_problem_at = "2024-05-01T10:00:00Z";
        s.notifications_sound_enabled = false;
        s.release = TrayReleaseStatus{"linux-x86_64-deb", "1.4.0+abc", "1.3.0", "https://example.org/r"};
        cases.push_back({"every_field",
                         R"({"has_problems":true,"problem_domains":["a.example","b.example"],)"
                         R"("last_new_problem_at":"2024-05-01T10:00:00Z","notifications_sound_enabled":false,)"
                         R"("release":{"target":"linux-x86_64-deb","version":"1.4.0+abc",)"
                         R"("installed_version":"1.3.0","release_url":"https://example.org/r"}})",
                         s});
    }
    // Null is accepted for these two keys and gives the same result as leaving them out. The
    // rejection table shows that problem_domains and notifications_sound_enabled don't allow it.
    cases.push_back({"nulls_where_allowed",
                     R"({"has_problems":true,"last_new_problem_at":null,"release":null})", with(true)});
    {
        TrayStatus s = with(false);
        // The third value comes from an explicit null and the fourth from an absent key; both must
        // end as nullopt.
        s.release = TrayReleaseStatus{"t", "1", std::nullopt, std::nullopt};
        cases.push_back({"release_optional_fields_null_or_absent",
                         R"({"has_problems":false,"release":{"target":"t","version":"1","installed_version":null}})",
                         s});
    }
    {
        TrayStatus s = with(true);
        s.release = TrayReleaseStatus{"t", "2", std::nullopt, std::nullopt};
        // Known names recur here at the wrong depth: has_problems is a string inside extra, and
        // version is an array inside meta. A reader matching names without regard to nesting would
        // reject this body or take the wrong value.
        cases.push_back({"unknown_keys_with_nested_values_everywhere",
                         R"({"extra":{"has_problems":"no","deep":[[{"release":1}],null]},"has_problems":true,)"
                         R"("x":[1,2.5,-3,true,null,"s"],"release":{"target":"t","meta":{"version":[]},"version":"2",)"
                         R"("more":[{"target":0}]},"z":1e300})",
                         s});
    }
    // Repetition is an error just for known keys, so a skipped key may appear twice even with
    // different values.
    cases.push_back({"unknown_key_twice_is_ignored", R"({"x":1,"x":2,"has_problems":false})", with(false)});
    cases.push_back({"white_space_around_the_value", " \r\n\t{\"has_problems\":false}\n \t\r\n", with(false)});
    {
        TrayStatus s = with(false);
        s.problem_domains = {"пример.рф", "😀.example"};
        // The marker is plain text to the parser: "A" is no timestamp, yet it must be accepted
        // unchanged.
        s.last_new_problem_at = "A";
        cases.push_back({"utf8_and_escapes",
                         "{\"has_problems\":false,\"problem_domains\":[\"пример.рф\",\"\\ud83d\\ude00.example\"],"
                         "\"last_\\u006eew_problem_at\":\"A\"}",
                         s});
    }
    cases.push_back({"empty_domain_list", R"({"has_problems":false,"problem_domains":[]})", with(false)});
    return cases;
}

TEST(TrayStatusReading, AcceptsValidAnswers) {
    for (const AcceptedCase& c : accepted_cases()) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_tray_status(c.body);
        // ASSERT rather than EXPECT, since value() below needs a successful parse. A failure here
        // ends the whole test, so later rows don't run.
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed.value(), c.expected);
    }
}

TEST(TrayStatusReading, RejectsInvalidAnswers) {
    using namespace std::string_literals;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty_body", ""},
        {"white_space_only", "  \n"},
        {"top_level_array", R"([{"has_problems":true}])"},
        {"top_level_string", R"("has_problems")"},
        {"top_level_null", "null"},
        {"missing_has_problems", R"({"problem_domains":[]})"},
        {"has_problems_null", R"({"has_problems":null})"},
        {"has_problems_string", R"({"has_problems":"true"})"},
        {"has_problems_number", R"({"has_problems":1})"},
        {"duplicate_top_level_key", R"({"has_problems":false,"has_problems":false})"},
        {"duplicate_release_key", R"({"has_problems":false,"release":null,"release":null})"},
        {"duplicate_key_in_release",
         R"({"has_problems":false,"release":{"target":"t","version":"1","version":"1"}})"},
        {"duplicate_null_key_in_release",
         R"({"has_problems":false,"release":{"target":"t","version":"1","release_url":null,"release_url":null}})"},
        {"escaped_duplicate", R"({"has_problems":false,"has_\u0070roblems":true})"},
        {"problem_domains_null", R"({"has_problems":false,"problem_domains":null})"},
        {"problem_domains_string", R"({"has_problems":false,"problem_domains":"a"})"},
        {"problem_domains_number_entry", R"({"has_problems":false,"problem_domains":["a",1]})"},
        {"problem_domains_null_entry", R"({"has_problems":false,"problem_domains":[null]})"},
        {"problem_domains_nested_array", R"({"has_problems":false,"problem_domains":[["a"]]})"},
        {"sound_flag_null", R"({"has_problems":false,"notifications_sound_enabled":null})"},
        {"sound_flag_string", R"({"has_problems":false,"notifications_sound_enabled":"yes"})"},
        {"marker_number", R"({"has_problems":false,"last_new_problem_at":17})"},
        {"release_array", R"({"has_problems":false,"release":[]})"},
        {"release_string", R"({"has_problems":false,"release":"1.0"})"},
        {"release_without_version", R"({"has_problems":false,"release":{"target":"t"}})"},
        {"release_without_target", R"({"has_problems":false,"release":{"version":"1"}})"},
        {"release_version_null", R"({"has_problems":false,"release":{"target":"t","version":null}})"},
        {"release_target_number", R"({"has_problems":false,"release":{"target":5,"version":"1"}})"},
        {"release_url_number", R"({"has_problems":false,"release":{"target":"t","version":"1","release_url":1}})"},
        {"installed_version_object",
         R"({"has_problems":false,"release":{"target":"t","version":"1","installed_version":{}}})"},
        {"trailing_value", R"({"has_problems":false} {})"},
        {"trailing_garbage", R"({"has_problems":false}x)"},
        {"trailing_nul", "{\"has_problems\":false}\0"s},
        {"nul_then_garbage", "{\"has_problems\":false}\0garbage"s},
        {"nul_in_string", "{\"has_problems\":false,\"x\":\"a\0b\"}"s},
        {"truncated", R"({"has_problems":false)"},
        {"invalid_utf8_in_string", "{\"has_problems\":false,\"problem_domains\":[\"\xff\"]}"},
        {"invalid_utf8_in_unknown_key", "{\"has_problems\":false,\"\xc3\x28\":1}"},
        {"overlong_utf8", "{\"has_problems\":false,\"x\":\"\xc0\xaf\"}"},
        {"lone_surrogate_escape", R"({"has_problems":false,"x":"\ud800"})"},
        {"comment", "{\"has_problems\":false /* c */}"},
        {"bad_json_in_unknown_value", R"({"has_problems":false,"x":[1,]})"},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        auto parsed = parse_tray_status(body);
        EXPECT_FALSE(parsed);
        // EXPECT_FALSE doesn't stop the loop, so this guard keeps error() from being called on a
        // body that was wrongly accepted.
        if (!parsed) {
            EXPECT_FALSE(parsed.error().empty());
        }
    }
}

TEST(TrayStatusReading, DeeplyNestedUnknownValueIsSkippedWithoutExhaustingTheStack) {
    // With 200000 opening and as many closing brackets, a parser that used one call frame per
    // level would be likely to overflow a usual thread stack. Skipping must therefore not recurse
    // with the depth of the input.
    const std::size_t depth = 200000;
    std::string body = R"({"has_problems":true,"junk":)";
    body.append(depth, '[');
    body.append(depth, ']');
    body += "}";
    auto parsed = parse_tray_status(body);
    // The deep value is well formed, so it has to be skipped and not refused by a nesting limit,
    // with has_problems still read from the same object.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(parsed.value().has_problems);
}

}  // namespace
}  // namespace nimbel::tray
