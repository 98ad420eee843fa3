/*
 * Runs a table of byte strings through the UTF-8 check and the repair function, fixing how many
 * replacement characters each malformed input turns into.
 */
#include "desktop/utf8_text.h"

#include <gtest/gtest.h>

namespace nimbel::desktop {
namespace {

struct Utf8Case {
    const char* name;
    std::string input;
    bool valid;
    std::string repaired;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

// U+FFFD, the replacement character, in its three UTF-8 bytes.
const std::string fffd = "\xEF\xBF\xBD";

class Utf8Text : public ::testing::TestWithParam<Utf8Case> {};

// For valid input the repaired text equals the input, so repair must leave good text alone.
TEST_P(Utf8Text, ChecksAndRepairs) {
    const auto& c = GetParam();
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    EXPECT_EQ(to_valid_utf8(c.input), c.repaired);
}

// A sequence cut short counts as one error: E2 82 before "z" gives one replacement. Where the
// second byte already rules the sequence out, as in ED A0 80, the bytes are replaced singly and
// give three.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Text,
    ::testing::Values(
        Utf8Case{"Empty", "", true, ""},
        Utf8Case{"Ascii", "/usr/bin/nimbel", true, "/usr/bin/nimbel"},
        Utf8Case{"Cyrillic", "ВЕЛН-ТОРИК", true, "ВЕЛН-ТОРИК"},
        Utf8Case{"FourByte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        Utf8Case{"HighestScalar", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        Utf8Case{"Latin1Byte", "/opt/caf\xE9/app", false, "/opt/caf" + fffd + "/app"},
        Utf8Case{"LoneContinuation", "a\x80z", false, "a" + fffd + "z"},
        Utf8Case{"OverlongSlash", "\xC0\xAF", false, fffd + fffd},
        Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", false, fffd + fffd + fffd},
        Utf8Case{"Surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
        Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
        Utf8Case{"TruncatedAtEnd", "ab\xF0\x9F\x98", false, "ab" + fffd},
        Utf8Case{"TruncatedBeforeAscii", "\xE2\x82z", false, fffd + "z"},
        Utf8Case{"InvalidLead", "\xFF", false, fffd}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbel::desktop
