#include "src/common/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbel {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidationAndReplacementOfIllFormedSequences) {
    struct Case {
        std::string input;
        bool valid;
        std::string replaced;
    };
    const std::vector<Case> cases = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"\xD0\x92\xD0\x95\xD0\x9B\xD0\x9D", true, "\xD0\x92\xD0\x95\xD0\x9B\xD0\x9D"},  // ВЕЛН
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", true, "\xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {"a\xFF" "b", false, "a" + fffd + "b"},
        {"\x80", false, fffd},                              // lone continuation
        {"\xC0\xAF", false, fffd + fffd},                   // overlong '/'
        {"\xE0\x80\xAF", false, fffd + fffd + fffd},        // overlong, 3 bytes
        {"\xED\xA0\x80", false, fffd + fffd + fffd},        // surrogate U+D800
        {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xE2\x82", false, fffd},                          // truncated at the end
        {"\xF0\x9F\x98x", false, fffd + "x"},               // one U+FFFD per maximal subpart
        {"\xE2\x82\xE2\x82\xAC", false, fffd + "\xE2\x82\xAC"},
        {"\xF5\xBF", false, fffd + fffd},
        {"/opt/caf\xE9/app", false, "/opt/caf" + fffd + "/app"},  // a Latin-1 byte in a path
        {"\xE2\x82z", false, fffd + "z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.input), c.valid) << ::testing::PrintToString(c.input);
        EXPECT_EQ(replace_invalid_utf8(c.input), c.replaced) << ::testing::PrintToString(c.input);
        EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(c.input)));
    }
}

TEST(UnicodeWhiteSpace, TrimsExactlyTheWhiteSpaceProperty) {
    // All 25 White_Space code points, and some look-alikes that are not.
    const std::string all_white =
        "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a"
        "\u2028\u2029\u202f\u205f\u3000";
    EXPECT_EQ(trim_unicode_white_space(all_white + "x" + all_white), "x");
    EXPECT_EQ(trim_unicode_white_space("\u200bx\u180e\ufeff"), "\u200bx\u180e\ufeff");
    EXPECT_EQ(trim_unicode_white_space("a b\u3000c"), "a b\u3000c");
    EXPECT_EQ(trim_unicode_white_space(all_white), "");
    // Malformed bytes are never white space, not even an overlong space.
    EXPECT_EQ(trim_unicode_white_space("\xC0\xA0x\xC0\xA0"), "\xC0\xA0x\xC0\xA0");
    EXPECT_EQ(trim_unicode_white_space(" \xFF "), "\xFF");
    EXPECT_EQ(trim_unicode_white_space("\xE3\x80"), "\xE3\x80");
}

}  // namespace
}  // namespace nimbel
