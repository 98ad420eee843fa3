#pragma once

// Pictures for the tray facility as PNG bytes, written with libpng, and a
// picture file it wrote read back with the program's own PNG decoder.

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "src/common/rgba_image.h"
#include "src/platform/media/png_decoder.h"

namespace nimbel::testing {

// `image` as an 8-bit RGBA PNG; empty when libpng refuses it.
inline std::vector<std::uint8_t> png_bytes(const RgbaImage& image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    std::vector<std::uint8_t> bytes;
    if (png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr) != 0) {
        bytes.resize(size);
        if (png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr) == 0) bytes.clear();
    }
    png_image_free(&png);
    return bytes;
}

// An empty image when the file is missing or not a PNG.
inline RgbaImage read_png(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto image = platform::decode_png(bytes);
    return image ? std::move(image).value() : RgbaImage{};
}

}  // namespace nimbel::testing
