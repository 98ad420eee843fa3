#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "resources/embedded.h"
#include "src/platform/media/png_decoder.h"

namespace {

struct Chunk {
    std::string type;
    std::vector<std::uint8_t> payload;
    bool crc_ok = false;
};

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Splits a PNG file into its chunks; stops at IEND or at the first chunk that
// does not fit.
std::vector<Chunk> chunks_of(std::span<const std::uint8_t> png) {
    std::vector<Chunk> out;
    // Skips the 8-byte signature without checking it; the layout test does that itself.
    std::size_t pos = 8;
    // A chunk takes at least 12 bytes: length, type and CRC, four each.
    while (pos + 12 <= png.size()) {
        const std::uint32_t length = be32(&png[pos]);
        // A length running past the end stops the walk before anything is read. The chunks found
        // so far are still returned, so callers have to compare the total size to notice.
        if (pos + 12 + length > png.size()) {
            break;
        }
        Chunk c;
        c.type.assign(reinterpret_cast<const char*>(&png[pos + 4]), 4);
        c.payload.assign(png.begin() + static_cast<long>(pos + 8), png.begin() + static_cast<long>(pos + 8 + length));
        // Covers the type and the payload but not the length field, hence 4 + length.
        const auto crc = crc32(0L, &png[pos + 4], 4 + length);
        c.crc_ok = crc == be32(&png[pos + 8 + length]);
        out.push_back(std::move(c));
        // The first chunk, with 13 bytes of payload, starts at 8, so the next starts at 8 + 12 +
        // 13 = 33.
        pos += 12 + length;
        if (out.back().type == "IEND") {
            break;
        }
    }
    return out;
}

struct Rgb {
    int r, g, b;
};

constexpr Rgb green{0x16, 0xa3, 0x4a};
constexpr Rgb red{0xdc, 0x26, 0x26};
constexpr Rgb navy{0x11, 0x26, 0x39};
constexpr Rgb rim{0xe5, 0xe7, 0xeb};

// The check mark's box: the only place where the two pictures may differ.
constexpr int box_left = 307, box_right = 414, box_top = 203, box_bottom = 298;

// Both ends belong to the box.
bool in_box(int x, int y) { return x >= box_left && x <= box_right && y >= box_top && y <= box_bottom; }

const std::uint8_t* pixel(const nimbel::RgbaImage& image, int x, int y) {
    // Rows follow one another with four bytes per pixel: x 1, y 1 at width 512 is byte (512 + 1) *
    // 4 = 2052. There is no range check, and the pointer is good only while the image lives and
    // its pixels are not resized.
    return &image.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x)) * 4];
}

bool is_colour(const std::uint8_t* p, Rgb c, int tolerance = 0) {
    // Alpha must be exactly 255; the tolerance applies to each colour channel on its own. Blended
    // edge pixels therefore drop out when the tolerance is 0.
    return p[3] == 255 && std::abs(p[0] - c.r) <= tolerance && std::abs(p[1] - c.g) <= tolerance &&
           std::abs(p[2] - c.b) <= tolerance;
}

nimbel::RgbaImage decoded(std::span<const std::uint8_t> png) {
    auto result = nimbel::platform::decode_png(png);
    // Not an ASSERT, which would need a function returning void. A failure is recorded and an
    // empty image returned, so callers check the size before they use pixel().
    EXPECT_TRUE(result) << result.error();
    return result ? std::move(result).value() : nimbel::RgbaImage{};
}

struct TrayPicture {
    const char* name;
    // A function rather than the bytes, so the picture is fetched when a test runs and not when
    // the tests are registered.
    std::span<const std::uint8_t> (*bytes)();
};

// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const TrayPicture& picture, std::ostream* os) { *os << picture.name; }

class TrayPictureForm : public ::testing::TestWithParam<TrayPicture> {};

TEST_P(TrayPictureForm, ExactChunkLayout) {
    const auto png = GetParam().bytes();
    ASSERT_GT(png.size(), 8u);
    const std::array<std::uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));

    const auto chunks = chunks_of(png);
    std::vector<std::string> types;
    std::size_t total = 8;
    for (const auto& c : chunks) {
        types.push_back(c.type);
        EXPECT_TRUE(c.crc_ok) << c.type;
        // Adds up what the chunks take in the file, starting from the signature. If chunks_of
        // stopped early or data follows IEND, the sum falls short of the file size.
        total += 12 + c.payload.size();
    }
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "bKGD", "IDAT", "IDAT", "IDAT", "IEND"}));
    EXPECT_EQ(total, png.size()) << "nothing after IEND";
    // The checks below index chunks 0 to 5, so a different count has to end the test here.
    ASSERT_EQ(chunks.size(), 6u);

    const auto& ihdr = chunks[0].payload;
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(be32(&ihdr[0]), 512u);
    EXPECT_EQ(be32(&ihdr[4]), 512u);
    EXPECT_EQ(ihdr[8], 8) << "bit depth";
    EXPECT_EQ(ihdr[9], 6) << "colour type RGBA";
    EXPECT_EQ(ihdr[10], 0);
    EXPECT_EQ(ihdr[11], 0);
    EXPECT_EQ(ihdr[12], 0) << "not interlaced";

    // The background is stored as three 16-bit values even at bit depth 8, so white is 0, 255
    // three times.
    EXPECT_EQ(chunks[1].payload, (std::vector<std::uint8_t>{0, 255, 0, 255, 0, 255})) << "white background";
    // The compressed data is split at 8192 bytes, and the third IDAT holds the rest.
    EXPECT_EQ(chunks[2].payload.size(), 8192u);
    EXPECT_EQ(chunks[3].payload.size(), 8192u);
    EXPECT_GT(chunks[4].payload.size(), 0u);
    EXPECT_TRUE(chunks[5].payload.empty());
}

TEST_P(TrayPictureForm, DrawingShape) {
    const auto image = decoded(GetParam().bytes());
    ASSERT_EQ(image.width, 512);
    ASSERT_EQ(image.height, 512);
    ASSERT_EQ(image.pixels.size(), 512u * 512u * 4u);

    std::size_t transparent = 0;
    // Starting values lie outside the image, so the first navy pixel replaces all four. If there
    // is none they stay, and the range checks at the end fail.
    int nx0 = 512, nx1 = -1, ny0 = 512, ny1 = -1;
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            const auto* p = pixel(image, x, y);
            // Counts fully transparent pixels; partly transparent ones along the curves are left
            // out.
            transparent += p[3] == 0 ? 1 : 0;
            if (is_colour(p, navy, 6)) {
                nx0 = std::min(nx0, x);
                nx1 = std::max(nx1, x);
                ny0 = std::min(ny0, y);
                ny1 = std::max(ny1, y);
            }
        }
    }
    const double share = static_cast<double>(transparent) / (512.0 * 512.0);
    // Of 262144 pixels, between 5243 and 11796 may be transparent, about what the rounded corners
    // take.
    EXPECT_GT(share, 0.02);
    EXPECT_LT(share, 0.045);

    // Rounded corners: transparent at the very corners, opaque white inside.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {511, 0}, {0, 511}, {511, 511}, {20, 20}, {491, 491}}) {
        EXPECT_EQ(pixel(image, x, y)[3], 0) << x << "," << y;
    }
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{40, 256}, {256, 40}, {470, 470}, {60, 450}}) {
        EXPECT_TRUE(is_colour(pixel(image, x, y), {255, 255, 255})) << x << "," << y;
    }
    // The grey rim along the edges, 4 px wide.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{256, 0}, {256, 3}, {0, 256}, {511, 256}, {256, 508}}) {
        // Row 3 is the last of the top rim and row 508 the first of the bottom one, as 512 - 4 =
        // 508.
        EXPECT_TRUE(is_colour(pixel(image, x, y), rim, 2)) << x << "," << y;
    }
    // Row 4, right next to the rim, is left untested; by row 5 the white must have begun.
    EXPECT_TRUE(is_colour(pixel(image, 256, 5), {255, 255, 255}, 2));

    // The navy line drawing spans roughly x 97..363, y 123..387.
    EXPECT_NEAR(nx0, 97, 6);
    EXPECT_NEAR(nx1, 363, 6);
    EXPECT_NEAR(ny0, 123, 6);
    EXPECT_NEAR(ny1, 387, 6);
}

// Names of parameterised tests may hold only letters, digits and underscores, hence icon_error and
// not icon-error.
INSTANTIATE_TEST_SUITE_P(Both, TrayPictureForm,
                         ::testing::Values(TrayPicture{"icon", nimbel::resources::tray_icon_png},
                                           TrayPicture{"icon_error", nimbel::resources::tray_icon_error_png}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TrayPictures, DifferOnlyInTheCheckMark) {
    const auto normal = decoded(nimbel::resources::tray_icon_png());
    const auto error = decoded(nimbel::resources::tray_icon_error_png());
    ASSERT_EQ(normal.pixels.size(), 512u * 512u * 4u);
    ASSERT_EQ(error.pixels.size(), normal.pixels.size());

    std::size_t differing = 0, green_pixels = 0, red_pixels = 0, alpha_mismatch = 0, outside = 0;
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            const auto* a = pixel(normal, x, y);
            const auto* b = pixel(error, x, y);
            // The two pictures must share one outline, so alpha has to agree even where the
            // colours differ.
            alpha_mismatch += a[3] != b[3] ? 1 : 0;
            if (std::memcmp(a, b, 4) != 0) {
                ++differing;
                // Any difference counts here, however small, so pixels outside the box must match
                // in all four bytes.
                outside += in_box(x, y) ? 0 : 1;
            }
            green_pixels += is_colour(a, green) ? 1 : 0;
            red_pixels += is_colour(b, red) ? 1 : 0;
            // Neither colour shows outside the box.
            if (!in_box(x, y)) {
                // The wide tolerance also catches shades close to the mark's colour, not just the
                // exact one.
                EXPECT_FALSE(is_colour(a, green, 20)) << x << "," << y;
                EXPECT_FALSE(is_colour(b, red, 20)) << x << "," << y;
            }
        }
    }
    EXPECT_EQ(outside, 0u);
    EXPECT_EQ(alpha_mismatch, 0u);
    EXPECT_GT(differing, 1000u);
    EXPECT_GT(green_pixels, 1000u) << "#16a34a check mark in icon.png";
    EXPECT_GT(red_pixels, 1000u) << "#dc2626 check mark in icon-error.png";
    // Only exact matches are counted, so equal numbers mean that the solid part of the mark has
    // the same size in both.
    EXPECT_EQ(green_pixels, red_pixels);
}

TEST(DefaultWindowIcon, IsTheNormalTrayPictureAt512) {
    const auto png = nimbel::resources::default_window_icon_png();
    const auto icon = decoded(png);
    EXPECT_EQ(icon.width, 512);
    EXPECT_EQ(icon.height, 512);
    EXPECT_TRUE(icon == decoded(nimbel::resources::tray_icon_png()));
}

}  // namespace
