#pragma once

#include <cstdint>
#include <vector>

namespace nimbel {

// A picture as 8-bit red, green, blue, alpha (not premultiplied), rows top to
// bottom, width * height * 4 bytes.
struct RgbaImage {
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;

    friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

}  // namespace nimbel
