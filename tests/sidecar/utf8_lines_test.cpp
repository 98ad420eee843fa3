/*
 * Tests UTF-8 validation and replacement, then the splitter that turns a byte stream into lines of
 * bounded length. The splitter is driven through two helpers, one feeding the input whole and one
 * byte by byte, and both must give the same lines. Feeding comes first and finish() last, since
 * finish() hands out the line that had no terminator. A final test uses the default limit and
 * watches how much stays buffered.
 */
#include "src/sidecar/utf8_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbel::sidecar {
namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidationAndReplacementOfIllFormedSequences) {
    struct Case {
        std::string input;
        bool valid;
        std::string replaced;
    };
    // The number of U+FFFD depends on how far a sequence could still have become a character. F0
    // 9F 98 is a good start of four bytes, so it yields one; after E0 the byte 80 is already
    // impossible, so E0 80 AF yields three.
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.input), c.valid) << ::testing::PrintToString(c.input);
        EXPECT_EQ(replace_invalid_utf8(c.input), c.replaced) << ::testing::PrintToString(c.input);
        // Replacing must leave nothing that validation would still reject.
        EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(c.input)));
    }
}

std::vector<std::string> split_whole(const std::string& input, std::size_t max) {
    LineSplitter splitter(max);
    auto lines = splitter.feed(input);
    for (auto& l : splitter.finish()) lines.push_back(l);
    return lines;
}

// The harshest chunking: CR and LF, and the bytes of one character, arrive in separate calls, so
// the splitter has to carry its state across feeds.
std::vector<std::string> split_bytewise(const std::string& input, std::size_t max) {
    LineSplitter splitter(max);
    std::vector<std::string> lines;
    for (char c : input) {
        for (auto& l : splitter.feed(std::string(1, c))) lines.push_back(l);
    }
    for (auto& l : splitter.finish()) lines.push_back(l);
    return lines;
}

TEST(LineSplitter, SplitsLinesTheSameWhateverTheChunking) {
    using Lines = std::vector<std::string>;
    struct Case {
        std::string input;
        Lines lines;
    };
    // Expected lines are for a limit of 8 bytes. The terminator does not count: "abcdefgh\r\n" is
    // 10 bytes but stays one line, without an empty piece after it. Eighteen bytes without a
    // newline come out as 8, 8 and 2.
    const std::vector<Case> cases = {
        {"", {}},
        {"ready\r\n", {"ready"}},
        {"a\nb", {"a", "b"}},  // the last, unterminated line still counts
        {"\n\n", {"", ""}},
        {"a\r\r\n", {"a\r"}},  // only the CR right before LF goes
        {"x\ry\n", {"x\ry"}},
        {"tail\r", {"tail\r"}},
        // Lines longer than 8 bytes come in pieces of at most 8.
        {"abcdefghijk\n", {"abcdefgh", "ijk"}},
        {"abcdefgh\r\n", {"abcdefgh"}},
        {"abcdefgh\r\nz", {"abcdefgh", "z"}},
        {"abcdefghi\r\n", {"abcdefgh", "i"}},
        {"0123456789abcdefXY", {"01234567", "89abcdef", "XY"}},
        // A cut never falls inside a well-formed character: the euro sign
        // (3 bytes) at bytes 7-9 moves the cut back to 7.
        {"abcdefg\xE2\x82\xAC" "x\n", {"abcdefg", "\xE2\x82\xAC" "x"}},
        {"abcdefg\xE2\x82\xAC" "xyzuvwABC", {"abcdefg", "\xE2\x82\xAC" "xyzuv", "wABC"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_whole(c.input, 8), c.lines) << ::testing::PrintToString(c.input);
        EXPECT_EQ(split_bytewise(c.input, 8), c.lines) << ::testing::PrintToString(c.input);
    }
}

TEST(LineSplitter, AMegabyteLineIsHandedOutInBoundedPieces) {
    LineSplitter splitter;
    // 64 chunks of 16 KiB make 1 MiB with no newline, so the 16 pieces expected at the end average
    // 64 KiB.
    const std::string chunk(16 * 1024, 'q');
    std::string joined;
    std::size_t pieces = 0;
    for (int i = 0; i < 64; ++i) {
        for (const auto& piece : splitter.feed(chunk)) {
            EXPECT_LE(piece.size(), LineSplitter::default_max_line_bytes);
            joined += piece;
            ++pieces;
        }
        // One byte over the limit may be held back: when a CR follows a full line, the next byte
        // decides whether it belongs to the terminator.
        EXPECT_LE(splitter.pending_bytes(), LineSplitter::default_max_line_bytes + 1);
    }
    // The newline closes the last piece. It must not add an empty one, which the count below would
    // show, and it leaves nothing for finish().
    for (const auto& piece : splitter.feed("\n")) joined += piece, ++pieces;
    EXPECT_TRUE(splitter.finish().empty());
    EXPECT_EQ(joined, std::string(64 * chunk.size(), 'q'));
    EXPECT_EQ(pieces, 16u);
}

}  // namespace
}  // namespace nimbel::sidecar
