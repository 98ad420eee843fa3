#pragma once

#include <cstdint>
#include <span>

#include "src/common/result.h"
#include "src/common/rgba_image.h"

namespace nimbel::platform {

// Decodes a PNG file held in memory into 8-bit RGBA pixels (not premultiplied,
// rows top to bottom), whatever the file's colour type and bit depth. Fails
// with libpng's description on a damaged or truncated file. Safe to call from
// any thread.
nimbel::Result<nimbel::RgbaImage> decode_png(std::span<const std::uint8_t> data);

}  // namespace nimbel::platform
