#pragma once

// The raw resource bytes, defined by the source file that the build generates
// from the finished files (tools/embed.py). Internal to nimbel_resources; use
// resources/embedded.h.

#include <cstdint>
#include <span>
#include <string_view>

namespace nimbel::resources::data {

// One entry of the asset table: request path and its Brotli-compressed content.
struct AssetEntry {
    std::string_view path;
    std::span<const std::uint8_t> brotli;
};

std::span<const AssetEntry> asset_table();

std::span<const std::uint8_t> tray_icon_png();
std::span<const std::uint8_t> tray_icon_error_png();
std::span<const std::uint8_t> alert_sound_mp3();

}  // namespace nimbel::resources::data
