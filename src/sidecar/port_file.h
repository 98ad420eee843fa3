#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace nimbel::sidecar {

// The port the server wrote: UTF-8 text, Unicode White_Space allowed around
// it, one optional leading "+", then only the digits 0-9 (leading zeros
// allowed), at most 65535. Anything else is no port.
std::optional<std::uint16_t> parse_port_text(std::string_view bytes);

// The longest port file that can hold a port; a longer one holds none.
inline constexpr std::size_t port_file_max_bytes = 256;

// Reads the file and parses it. A missing or unreadable file, anything but a
// regular file, and a file longer than `port_file_max_bytes` are no port.
std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file);

}  // namespace nimbel::sidecar
