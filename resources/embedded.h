#pragma once

// Everything the shell carries inside the program: its own web content, the
// default window icon, the two tray pictures and the alert sound. Nothing here
// touches the disk; every function is safe to call from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbel::resources {

// Tray pictures, as PNG files ("icon.png" and "icon-error.png").
std::span<const std::uint8_t> tray_icon_png();
std::span<const std::uint8_t> tray_icon_error_png();

// The alert sound, as an MP3 file.
std::span<const std::uint8_t> alert_sound_mp3();

// The default window icon, as a PNG file: the normal tray picture
// ("icon.png", 512 x 512).
std::span<const std::uint8_t> default_window_icon_png();

// The shell's own web content: the decompressed bytes stored under exactly
// `path` (e.g. "/index.html"), or nothing when there is no such asset.
std::optional<std::string> lookup_asset(std::string_view path);

// Content type to serve an asset with, from the path's extension;
// "application/octet-stream" when the extension is not known.
std::string_view asset_mime_type(std::string_view path);

// One entry of the asset table, which the build generates from the finished
// files (tools/embed.py) with the pictures and the sound: request path and
// its Brotli-compressed content. lookup_asset reads it.
struct AssetEntry {
    std::string_view path;
    std::span<const std::uint8_t> brotli;
};
std::span<const AssetEntry> asset_table();

}  // namespace nimbel::resources
