#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace nimbel::sidecar {

// The port the server wrote: UTF-8 text, Unicode White_Space allowed around
// it, one optional leading "+", then only the digits 0-9 (leading zeros
// allowed), at most 65535. Anything else is no port.
std::optional<std::uint16_t> parse_port_text(std::string_view bytes);

// Reads the whole file and parses it; a missing or unreadable file is no port.
std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file);

}  // namespace nimbel::sidecar
