#include "src/platform/media/png_decoder.h"

#include <png.h>

#include <memory>
#include <new>
#include <string>

namespace nimbel::platform {
namespace {

// Pictures larger than this are refused rather than allocated.
constexpr png_uint_32 max_side = 16384;

// Releases whatever libpng still holds for a png_image; harmless when the
// library has already freed it.
struct PngImageFree {
    void operator()(png_image* image) const noexcept { png_image_free(image); }
};

std::string failure(const png_image& image) {
    std::string message = "PNG decoding failed";
    if (image.message[0] != '\0') {
        message += ": ";
        message += image.message;
    }
    return message;
}

}  // namespace

nimbel::Result<nimbel::RgbaImage> decode_png(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return nimbel::Result<nimbel::RgbaImage>::fail("PNG decoding failed: no data");
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    const std::unique_ptr<png_image, PngImageFree> guard(&image);

    if (png_image_begin_read_from_memory(&image, data.data(), data.size()) == 0) {
        return nimbel::Result<nimbel::RgbaImage>::fail(failure(image));
    }
    if (image.width == 0 || image.height == 0 || image.width > max_side || image.height > max_side) {
        return nimbel::Result<nimbel::RgbaImage>::fail("PNG decoding failed: unsupported picture size " +
                                                       std::to_string(image.width) + "x" +
                                                       std::to_string(image.height));
    }
    image.format = PNG_FORMAT_RGBA;

    nimbel::RgbaImage out;
    try {
        out.pixels.resize(PNG_IMAGE_SIZE(image));
    } catch (const std::bad_alloc&) {
        return nimbel::Result<nimbel::RgbaImage>::fail("PNG decoding failed: out of memory");
    }
    if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0) {
        return nimbel::Result<nimbel::RgbaImage>::fail(failure(image));
    }
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    return nimbel::Result<nimbel::RgbaImage>::ok(std::move(out));
}

}  // namespace nimbel::platform
