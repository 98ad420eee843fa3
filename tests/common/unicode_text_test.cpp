/*
 * Tests the text helpers with inputs written as raw bytes or code points. UTF-8 validation and
 * repair come first, then trimming, the replacement of control and direction characters, and
 * clipping. Most tests run a table through the function and compare whole strings, so a change to
 * neighbouring text fails as well.
 */
#include "src/common/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbel {
namespace {

// U+FFFD as its three UTF-8 bytes, the mark expected for each ill-formed part.
const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidationAndReplacementOfIllFormedSequences) {
    struct Case {
        std::string input;
        bool valid;
        std::string replaced;
    };
    // The number of marks depends on how far a sequence could still have been valid. E2 82 begins
    // a real three-byte character and gets one mark; E0 80 can begin none, so E0, 80 and AF get
    // one each. "\xFF" "b" is split because the hex escape would otherwise take in the b.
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
        // Holds for all rows, so repairing text that is already valid must keep it valid.
        EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(c.input)));
    }
}

TEST(UnicodeWhiteSpace, TrimsExactlyTheWhiteSpaceProperty) {
    // All 25 White_Space code points, and some look-alikes that are not.
    const std::string all_white =
        "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a"
        "\u2028\u2029\u202f\u205f\u3000";
    // Both ends carry multi-byte characters, so trimming at the back has to remove whole
    // characters, not bytes.
    EXPECT_EQ(trim_unicode_white_space(all_white + "x" + all_white), "x");
    // U+200B, U+180E and U+FEFF are invisible but lack the White_Space property.
    EXPECT_EQ(trim_unicode_white_space("\u200bx\u180e\ufeff"), "\u200bx\u180e\ufeff");
    EXPECT_EQ(trim_unicode_white_space("a b\u3000c"), "a b\u3000c");
    EXPECT_EQ(trim_unicode_white_space(all_white), "");
    // Malformed bytes are never white space, not even an overlong space.
    EXPECT_EQ(trim_unicode_white_space("\xC0\xA0x\xC0\xA0"), "\xC0\xA0x\xC0\xA0");
    // The spaces go, and trimming stops at the malformed byte.
    EXPECT_EQ(trim_unicode_white_space(" \xFF "), "\xFF");
    // The first two bytes of U+3000 (E3 80 80), cut short, do not count as that character.
    EXPECT_EQ(trim_unicode_white_space("\xE3\x80"), "\xE3\x80");
}

TEST(SteeringCharacters, EachClassIsReplacedAndNothingElse) {
    struct Case {
        const char* what;
        std::string input;
        std::string escaped;   // for a terminal
        std::string replaced;  // for the desktop
    };
    const std::vector<Case> cases = {
        {"plain text and tab", "a\tb \u0412\u20ac", "a\tb \u0412\u20ac", "a\tb \u0412\u20ac"},
        {"newline", "a.example\nforged", "a.example\\x0aforged", "a.example" + fffd + "forged"},
        {"carriage return over a prefix", "x\r[sidecar] forged", "x\\x0d[sidecar] forged",
         "x" + fffd + "[sidecar] forged"},
        {"escape sequence", "\x1b]0;title\x07", "\\x1b]0;title\\x07", fffd + "]0;title" + fffd},
        {"clipboard OSC 52", "\x1b]52;c;ZXZpbA==\x1b\\", "\\x1b]52;c;ZXZpbA==\\x1b\\",
         fffd + "]52;c;ZXZpbA==" + fffd + "\\"},
        {"NUL and the other C0 ends", std::string("\0\x01\x1f", 3), "\\x00\\x01\\x1f", fffd + fffd + fffd},
        {"DEL", "a\x7f", "a\\x7f", "a" + fffd},
        {"C1 controls (CSI, NEL, the ends)", "\u0080\u0085\u009b2J\u009f", "\\u0080\\u0085\\u009b2J\\u009f",
         fffd + fffd + fffd + "2J" + fffd},
        {"right-to-left override", "paypal.com\u202emoc.live\u202c", "paypal.com\\u202emoc.live\\u202c",
         "paypal.com" + fffd + "moc.live" + fffd},
        {"embeddings", "\u202a\u202b\u202d", "\\u202a\\u202b\\u202d", fffd + fffd + fffd},
        {"isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069", fffd + fffd + fffd + fffd},
        {"line and paragraph separators", "a\u2028b\u2029", "a\\u2028b\\u2029", "a" + fffd + "b" + fffd},
        {"neighbours that stay", "\u00a0\u200b\u2029x\u202f\u2065\u206a", "\u00a0\u200b\\u2029x\u202f\u2065\u206a",
         "\u00a0\u200b" + fffd + "x\u202f\u2065\u206a"},
        {"ill-formed bytes", "a\xff\xc2", "a" + fffd + fffd, "a" + fffd + fffd},
        {"overlong ESC is no escape", "\xc0\x9b", fffd + fffd, fffd + fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(neutralize_steering_characters(c.input, SteeringReplacement::visible_escape), c.escaped) << c.what;
        EXPECT_EQ(neutralize_steering_characters(c.input, SteeringReplacement::replacement_character), c.replaced)
            << c.what;
    }
}

TEST(ClipCharacters, CutsBetweenCharactersAndMarksTheCut) {
    EXPECT_EQ(clip_characters("abc", 3), "abc");
    // The ellipsis comes on top of the limit: three characters are kept and the mark is a fourth.
    EXPECT_EQ(clip_characters("abcd", 3), "abc\u2026");
    // The limit counts characters, not bytes; each of these letters takes two bytes.
    EXPECT_EQ(clip_characters("\u0412\u0415\u041b\u041d", 2), "\u0412\u0415\u2026");
    EXPECT_EQ(clip_characters("", 0), "");
    // 200 one-byte characters and the ellipsis, three bytes in UTF-8, make 203.
    EXPECT_EQ(clip_characters(std::string(1000, 'x'), 200).size(), 200 + 3);
}

}  // namespace
}  // namespace nimbel
