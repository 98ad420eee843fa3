#pragma once

// Reads back a picture file the tray facility wrote, with the program's own
// PNG decoder; an empty image when the file is missing or not a PNG.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "src/common/rgba_image.h"
#include "src/platform/media/png_decoder.h"

namespace nimbel::testing {

inline RgbaImage read_png(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto image = platform::decode_png(bytes);
    return image ? std::move(image).value() : RgbaImage{};
}

}  // namespace nimbel::testing
