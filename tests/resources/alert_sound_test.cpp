/*
 * Checks the embedded alert sound at byte level and then as decoded audio. The path follows the
 * file's layout: the ID3 tag comes first, its size gives the start of the first MPEG frame, and
 * that frame holds the Xing and LAME data instead of sound. The counts, delay and padding read
 * there are compared with a walk over the real frames and with the decoder's output. The fixed
 * offsets hold only for MPEG-1 stereo, which is why the header is checked before they are relied
 * on in the stream test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>

#include "resources/embedded.h"
#include "src/platform/media/mp3_decoder.h"

namespace {

// ID3v2 sizes carry seven bits per byte, so the bytes 0, 0, 2, 1 mean 2 * 128 + 1 = 257. The top
// bits are not masked off and have to be zero. Four readable bytes are needed.
std::uint32_t syncsafe(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 21) | (std::uint32_t{p[1]} << 14) | (std::uint32_t{p[2]} << 7) | p[3];
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// An MPEG-1 Layer III frame header.
struct FrameHeader {
    // While this is false, length stays 0 and must not be used to step forward.
    bool valid = false;
    // Stays 0 for table indexes 0 and 15, which name no usable bit rate.
    int bitrate_kbps = 0;
    int rate = 0;
    int channel_mode = 0;  // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
    // Whole frame in bytes, header included, so adding it to a frame's position gives the next
    // frame.
    std::size_t length = 0;
};

FrameHeader parse_frame_header(std::span<const std::uint8_t> data, std::size_t pos) {
    static constexpr int bitrates[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static constexpr int rates[4] = {44100, 48000, 32000, 0};
    FrameHeader h;
    // Too few bytes for a header gives an invalid result, not an error.
    if (pos + 4 > data.size()) {
        return h;
    }
    const std::uint32_t word = be32(&data[pos]);
    const bool sync = (word >> 21) == 0x7FF;
    const bool mpeg1 = ((word >> 19) & 3) == 3;
    const bool layer3 = ((word >> 17) & 3) == 1;
    h.bitrate_kbps = bitrates[(word >> 12) & 15];
    h.rate = rates[(word >> 10) & 3];
    const int padding = (word >> 9) & 1;
    h.channel_mode = static_cast<int>((word >> 6) & 3);
    h.valid = sync && mpeg1 && layer3 && h.bitrate_kbps > 0 && h.rate > 0;
    if (h.valid) {
        // A frame holds 1152 samples, or 144 bytes per bit-per-sample. At 128 kbps and 44100 Hz,
        // 18432000 / 44100 is cut to 417, and the padding bit makes it 418.
        h.length = static_cast<std::size_t>(144 * h.bitrate_kbps * 1000 / h.rate + padding);
    }
    return h;
}

class AlertSound : public ::testing::Test {
protected:
    std::span<const std::uint8_t> mp3 = nimbel::resources::alert_sound_mp3();

    // The size field leaves out the tag's own 10-byte header, hence the addition. The result is
    // the offset of the first byte after the tag.
    std::size_t tag_size() const { return 10 + syncsafe(&mp3[6]); }
};

TEST_F(AlertSound, Id3v24TagWithOneEncoderSettingsFrame) {
    ASSERT_GT(mp3.size(), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mp3.data()), 3), "ID3");
    EXPECT_EQ(mp3[3], 4) << "ID3v2.4";
    EXPECT_EQ(mp3[4], 0);
    EXPECT_EQ(mp3[5], 0) << "no tag flags (no footer, no extended header)";
    const std::size_t end = tag_size();
    ASSERT_LT(end, mp3.size());

    // The 10-byte tag header and the 10-byte frame header (id, size, flags) must fit before the
    // frame's text at offset 20.
    ASSERT_GE(end, 20u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&mp3[10]), 4), "TSSE");
    const std::size_t frame_size = syncsafe(&mp3[14]);
    const std::size_t frame_end = 20 + frame_size;
    ASSERT_LE(frame_end, end);
    // One encoding byte plus at least one byte of text.
    ASSERT_GE(frame_size, 2u);
    EXPECT_LE(mp3[20], 3) << "text encoding byte";
    EXPECT_NE(mp3[21], 0) << "encoder settings text is empty";
    // Only padding after the one frame.
    EXPECT_TRUE(std::all_of(mp3.begin() + static_cast<long>(frame_end), mp3.begin() + static_cast<long>(end),
                            [](std::uint8_t b) { return b == 0; }));
}

TEST_F(AlertSound, VbrStreamBehindAXingFrame) {
    const std::size_t start = tag_size();
    const auto first = parse_frame_header(mp3, start);
    ASSERT_TRUE(first.valid) << "no MPEG-1 Layer III frame right after the tag";
    EXPECT_EQ(first.rate, 44100);
    // Fatal, because mono has shorter side information and the Xing offset below would be wrong.
    ASSERT_NE(first.channel_mode, 3) << "stereo expected";

    // MPEG-1 stereo: 32 bytes of side information after the 4-byte header.
    const std::size_t xing = start + 4 + 32;
    ASSERT_LT(xing + 16, mp3.size());
    const std::string marker(reinterpret_cast<const char*>(&mp3[xing]), 4);
    EXPECT_EQ(marker, "Xing") << "VBR streams carry a Xing (not Info) header";
    const std::uint32_t flags = be32(&mp3[xing + 4]);
    ASSERT_TRUE(flags & 1) << "frame count present";
    ASSERT_TRUE(flags & 2) << "byte count present";
    const std::uint32_t frame_count = be32(&mp3[xing + 8]);
    const std::uint32_t byte_count = be32(&mp3[xing + 12]);
    // The byte count includes the Xing frame itself, unlike the frame count, which is compared
    // with the frames after it.
    EXPECT_EQ(byte_count, mp3.size() - start) << "byte count covers the file without the tag";

    // Walk the audio frames after the Xing frame.
    std::size_t pos = start + first.length;
    std::uint32_t frames = 0;
    std::set<int> bitrates;
    std::set<int> modes;
    while (pos < mp3.size()) {
        const auto h = parse_frame_header(mp3, pos);
        // Must stop the test: an invalid header has length 0, and the loop would never advance.
        ASSERT_TRUE(h.valid) << "bad frame at byte " << pos;
        EXPECT_EQ(h.rate, 44100);
        EXPECT_NE(h.channel_mode, 3);
        bitrates.insert(h.bitrate_kbps);
        modes.insert(h.channel_mode);
        pos += h.length;
        ++frames;
    }
    // A last frame that was cut short would push pos past the end, so this catches missing bytes
    // too.
    EXPECT_EQ(pos, mp3.size()) << "no trailing bytes (ID3v1 or other tags)";
    EXPECT_EQ(frames, frame_count);
    EXPECT_GT(bitrates.size(), 1u) << "variable bit rate";
}

TEST_F(AlertSound, DecodesToAboutTwoSecondsOfStereoWithoutEncoderGaps) {
    const std::size_t start = tag_size();
    const std::size_t xing = start + 4 + 32;
    const std::uint32_t flags = be32(&mp3[xing + 4]);
    ASSERT_EQ(flags & 0xF, 0xFu) << "frames, bytes, TOC and quality fields expected";
    const std::uint32_t frame_count = be32(&mp3[xing + 8]);
    // Skips marker and flags (8), frame count (4), byte count (4), seek table (100) and quality
    // (4). The sum holds only with all four optional fields present, as asserted above.
    const std::size_t lame = xing + 8 + 4 + 4 + 100 + 4;
    ASSERT_LT(lame + 24, mp3.size());
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(&mp3[lame]), 4), "LAME");
    // Two 12-bit numbers share three bytes. 0x24, 0x04, 0x50 would give a delay of 0x240 = 576 and
    // a padding of 0x450 = 1104.
    const std::uint32_t delay = (std::uint32_t{mp3[lame + 21]} << 4) | (mp3[lame + 22] >> 4);
    const std::uint32_t padding = ((std::uint32_t{mp3[lame + 22]} & 0xF) << 8) | mp3[lame + 23];
    EXPECT_GT(delay, 0u);

    auto decoded = nimbel::platform::decode_mp3(mp3);
    ASSERT_TRUE(decoded) << decoded.error();
    const auto& audio = decoded.value();
    EXPECT_EQ(audio.channels, 2);
    EXPECT_EQ(audio.rate, 44100);
    // Each MPEG-1 Layer III frame decodes to 1152 samples per channel. Ten frames with the delay
    // and padding above would leave 11520 - 576 - 1104 = 9840.
    EXPECT_EQ(audio.frames(), std::size_t{frame_count} * 1152 - delay - padding)
        << "encoder delay and padding must be cut";
    const double seconds = static_cast<double>(audio.frames()) / audio.rate;
    EXPECT_GT(seconds, 1.8);
    EXPECT_LT(seconds, 2.0);

    // Audible, not clipped, and it fades out to silence.
    int peak = 0;
    for (const auto s : audio.samples) {
        // Widened to int first, since the absolute value of -32768 does not fit in 16 bits.
        peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    EXPECT_GT(peak, 8000);
    EXPECT_LT(peak, 32767);
    int tail_peak = 0;
    for (std::size_t i = audio.samples.size() - 200; i < audio.samples.size(); ++i) {
        tail_peak = std::max(tail_peak, std::abs(static_cast<int>(audio.samples[i])));
    }
    EXPECT_LT(tail_peak, 300);
}

}  // namespace
