/*
 * Feeds the PNG and MP3 decoders with good, damaged and foreign data. The PNG inputs are partly
 * built here: scanlines are compressed, wrapped in chunks with correct CRCs and joined into a
 * file, so a test can break one thing at a time. Other inputs are copies of the embedded icon and
 * sound, cut or altered. Failures must come back as a result with a non-empty message, and a last
 * test decodes from several threads and compares with results made beforehand.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "resources/embedded.h"
#include "src/platform/media/mp3_decoder.h"
#include "src/platform/media/png_decoder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using nimbel::platform::decode_mp3;
using nimbel::platform::decode_png;

// Most significant byte first, as PNG requires: 258 is written as 0, 0, 1, 2.
void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

// The length counts the payload alone, while the CRC covers type and payload. They are joined in
// one buffer so that a single crc32 call sees both. The type must have four characters.
void put_chunk(Bytes& out, const char* type, const Bytes& payload) {
    put32(out, static_cast<std::uint32_t>(payload.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), payload.begin(), payload.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, static_cast<std::uint32_t>(crc32(0L, body.data(), static_cast<uInt>(body.size()))));
}

// A PNG from filtered scanlines (each starting with its filter type byte).
Bytes make_png(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type, const Bytes& scanlines) {
    // The scanlines are not checked against width and height, which lets a test declare more
    // pixels than it supplies.
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    // Bit depth 8, then the colour type, then zeros for compression, filter method and no
    // interlacing.
    ihdr.insert(ihdr.end(), {8, colour_type, 0, 0, 0});
    put_chunk(out, "IHDR", ihdr);
    // compress needs the worst-case size up front and stores the real one in the same variable, so
    // the buffer is trimmed afterwards.
    uLongf size = compressBound(static_cast<uLong>(scanlines.size()));
    Bytes idat(size);
    EXPECT_EQ(compress(idat.data(), &size, scanlines.data(), static_cast<uLong>(scanlines.size())), Z_OK);
    idat.resize(size);
    put_chunk(out, "IDAT", idat);
    put_chunk(out, "IEND", {});
    return out;
}

// Makes a copy that a test may change or cut, leaving the embedded data alone.
Bytes bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

TEST(PngDecoder, ConvertsOtherColourTypesToRgba) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        std::uint8_t colour_type;
        Bytes scanlines;
        Bytes rgba;
    };
    // Each row of scanlines starts with its filter byte. Grey 10 spreads to 10, 10, 10 and gets
    // alpha 255, as the input has none. In the last case the second row has filter byte 2, which
    // adds the byte above: 200 + 10 = 210, 100 + 20 = 120, 50 + 30 = 80 and 128 + 0 = 128.
    const std::vector<Case> cases = {
        {"rgb", 2, 1, 2, {0, 255, 0, 0, 0, 0, 255}, {255, 0, 0, 255, 0, 0, 255, 255}},
        {"grey_alpha", 1, 1, 4, {0, 128, 64}, {128, 128, 128, 64}},
        {"grey", 2, 1, 0, {0, 10, 200}, {10, 10, 10, 255, 200, 200, 200, 255}},
        // RGBA with a Sub filter on the second row: it must be undone, and
        // alpha must not be premultiplied into the colours.
        {"rgba_filtered", 1, 2, 6, {0, 200, 100, 50, 128, 2, 10, 20, 30, 0}, {200, 100, 50, 128, 210, 120, 80, 128}},
    };
    for (const auto& c : cases) {
        const auto result = decode_png(make_png(c.width, c.height, c.colour_type, c.scanlines));
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(result.value().width, static_cast<int>(c.width)) << c.name;
        EXPECT_EQ(result.value().height, static_cast<int>(c.height)) << c.name;
        EXPECT_EQ(result.value().pixels, c.rgba) << c.name;
    }
}

TEST(PngDecoder, RejectsDamagedData) {
    const Bytes icon = bytes_of(nimbel::resources::tray_icon_png());
    // Also makes sure that the cuts at 8, 20 and 100 bytes below lie inside the data.
    ASSERT_GT(icon.size(), 1000u);

    Bytes garbage(4096);
    // The fixed seed gives the same garbage on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (auto& b : garbage) {
        b = static_cast<std::uint8_t>(rng());
    }
    Bytes corrupted = icon;
    corrupted[icon.size() / 2] ^= 0x5A;  // inside the second IDAT: CRC mismatch
    Bytes zero_width = make_png(1, 1, 6, {0, 1, 2, 3, 4});
    // The IHDR payload starts at 16, after the signature (8), length (4) and type (4). The width
    // takes four bytes, and its lowest is at 19.
    zero_width[16 + 3] = 0;  // IHDR width 1 -> 0 (CRC now wrong as well)
    // Four rows of one filter byte and 16 colour bytes need 68 bytes, and 5 are given. The chunks
    // and CRCs are correct, so the shortage is the one thing to notice.
    Bytes short_data = make_png(4, 4, 6, {0, 1, 2, 3, 4});  // 4x4 declared, one pixel given

    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"garbage", garbage},
        {"signature only", Bytes(icon.begin(), icon.begin() + 8)},
        {"cut in IHDR", Bytes(icon.begin(), icon.begin() + 20)},
        {"cut after 100 bytes", Bytes(icon.begin(), icon.begin() + 100)},
        {"cut in half", Bytes(icon.begin(), icon.begin() + static_cast<long>(icon.size() / 2))},
        {"corrupted IDAT", corrupted},
        {"zero width", zero_width},
        {"too little image data", short_data},
    };
    for (const auto& [name, data] : cases) {
        const auto result = decode_png(data);
        EXPECT_FALSE(result) << name;
        // The message is read only when there is an error to read.
        if (!result) {
            EXPECT_FALSE(result.error().empty()) << name;
        }
    }
}

TEST(Mp3Decoder, RejectsDataWithoutMpegAudio) {
    const Bytes sound = bytes_of(nimbel::resources::alert_sound_mp3());
    // Header of 10 bytes plus a size stored with seven bits per byte; this is where the audio
    // begins.
    const std::size_t tag = 10 + ((std::size_t{sound[6]} << 21) | (std::size_t{sound[7]} << 14) |
                                  (std::size_t{sound[8]} << 7) | sound[9]);
    Bytes garbage(8192);
    std::mt19937 rng(99);
    for (auto& b : garbage) {
        // A frame header starts with 0xFF, which cannot occur once the top bit is cleared.
        b = static_cast<std::uint8_t>(rng() & 0x7F);  // never a frame sync byte
    }
    const std::string text = "this is not an mp3 file\n";
    Bytes text_bytes;
    for (int i = 0; i < 200; ++i) {
        text_bytes.insert(text_bytes.end(), text.begin(), text.end());
    }
    // The tag-only case is a well-formed start of a real file, yet without a frame behind it there
    // is nothing to decode.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"one byte", {0xFF}},
        {"zeros", Bytes(10000, 0)},
        {"garbage", garbage},
        {"text", text_bytes},
        {"png file", bytes_of(nimbel::resources::tray_icon_png())},
        {"tag only", Bytes(sound.begin(), sound.begin() + static_cast<long>(tag))},
    };
    for (const auto& [name, data] : cases) {
        const auto result = decode_mp3(data);
        EXPECT_FALSE(result) << name;
        if (!result) {
            EXPECT_FALSE(result.error().empty()) << name;
        }
    }
}

TEST(Mp3Decoder, TruncatedStreamYieldsTheDecodablePart) {
    const Bytes sound = bytes_of(nimbel::resources::alert_sound_mp3());
    const auto full = decode_mp3(sound);
    ASSERT_TRUE(full) << full.error();
    // Unlike a PNG cut in half, which is an error above, a shortened sound still succeeds with
    // fewer samples.
    const auto half = decode_mp3(Bytes(sound.begin(), sound.begin() + static_cast<long>(sound.size() / 2)));
    ASSERT_TRUE(half) << half.error();
    EXPECT_EQ(half.value().rate, 44100);
    EXPECT_EQ(half.value().channels, 2);
    EXPECT_GT(half.value().frames(), 0u);
    EXPECT_LT(half.value().frames(), full.value().frames());
}

TEST(MediaDecoders, SameResultsFromManyThreadsAtOnce) {
    const auto reference_sound = decode_mp3(nimbel::resources::alert_sound_mp3());
    const auto reference_icon = decode_png(nimbel::resources::tray_icon_error_png());
    // Both references must be valid before the threads start, since the threads read their values
    // unchecked.
    ASSERT_TRUE(reference_sound);
    ASSERT_TRUE(reference_icon);
    std::vector<int> equal(6, 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < equal.size(); ++i) {
        threads.emplace_back([&, i] {
            const auto sound = decode_mp3(nimbel::resources::alert_sound_mp3());
            const auto icon = decode_png(nimbel::resources::tray_icon_error_png());
            // The results are tested first, so a failed decode stores 0 instead of reading a value
            // that is not there.
            equal[i] = sound && icon && sound.value().samples == reference_sound.value().samples &&
                       icon.value() == reference_icon.value();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (std::size_t i = 0; i < equal.size(); ++i) {
        EXPECT_EQ(equal[i], 1) << "thread " << i;
    }
}

}  // namespace
