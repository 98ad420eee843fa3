#include "resources/embedded.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <utility>

namespace nimbel::resources {
namespace {

struct BrotliDecoderDeleter {
    void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};
using BrotliDecoderPtr = std::unique_ptr<BrotliDecoderState, BrotliDecoderDeleter>;

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
    BrotliDecoderPtr decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) {
        return std::nullopt;
    }
    std::string out;
    std::array<std::uint8_t, 4096> chunk{};
    // The input position lives outside the loop because the decoder advances it from round to
    // round; the output window is reset to the whole chunk each time.
    std::size_t available_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    for (;;) {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Runs before the result is examined, since the last round can deliver bytes together with
        // success. With 96 bytes of the chunk left unused, 4000 are appended.
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes left over after the end of the stream make the whole asset count as damaged.
            return available_in == 0 ? std::optional<std::string>(std::move(out)) : std::nullopt;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            continue;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // stream cut short
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return std::nullopt;
        }
    }
}

std::string lower_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: "/v1.2/readme" has its dot at 3 and
    // slash at 5, so no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return {};
    }
    std::string ext(path.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

}  // namespace

std::span<const std::uint8_t> default_window_icon_png() { return tray_icon_png(); }

std::optional<std::string> lookup_asset(std::string_view path) {
    for (const auto& entry : asset_table()) {
        if (entry.path == path) {
            return brotli_decompress(entry.brotli);
        }
    }
    return std::nullopt;
}

std::string_view asset_mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> types{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"ico", "image/x-icon"},
        {"wasm", "application/wasm"},
    }};
    const std::string ext = lower_extension(path);
    for (const auto& [known, type] : types) {
        if (ext == known) {
            // The view refers to a string literal, so it outlives this call.
            return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace nimbel::resources
