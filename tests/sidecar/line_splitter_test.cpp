#include "src/sidecar/output_forwarder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbel::sidecar {
namespace {

std::vector<std::string> split_whole(const std::string& input, std::size_t max) {
    LineSplitter splitter(max);
    auto lines = splitter.feed(input);
    for (auto& l : splitter.finish()) lines.push_back(l);
    return lines;
}

// The hardest chunking: each CR LF pair and each multi-byte character is spread over several
// feed() calls, so the splitter has to remember what came before.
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
    // In the last row the first cut falls back to 7 bytes. The next piece is then the 3-byte sign
    // plus "xyzuv", exactly 8 bytes, and "wABC" remains.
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
    const std::string chunk(16 * 1024, 'q');
    std::string joined;
    std::size_t pieces = 0;
    for (int i = 0; i < 64; ++i) {
        for (const auto& piece : splitter.feed(chunk)) {
            EXPECT_LE(piece.size(), LineSplitter::default_max_line_bytes);
            joined += piece;
            ++pieces;
        }
        EXPECT_LE(splitter.pending_bytes(), LineSplitter::default_max_line_bytes + 1);
    }
    // The newline ends the line and brings out what was still pending. The comma keeps both
    // actions inside the loop body.
    for (const auto& piece : splitter.feed("\n")) joined += piece, ++pieces;
    EXPECT_TRUE(splitter.finish().empty());
    EXPECT_EQ(joined, std::string(64 * chunk.size(), 'q'));
    // 64 chunks of 16 KiB are 1048576 bytes, so 16 pieces hold 65536 bytes each on average.
    EXPECT_EQ(pieces, 16u);
}

}  // namespace
}  // namespace nimbel::sidecar
