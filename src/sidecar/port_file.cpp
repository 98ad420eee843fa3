#include "src/sidecar/port_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "src/common/unique_fd.h"
#include "src/common/unicode_text.h"

namespace nimbel::sidecar {

std::optional<std::uint16_t> parse_port_text(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    std::string_view text = trim_unicode_white_space(bytes);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file) {
    // Non-blocking: something other than a file at that name (a FIFO) must
    // not stall the wait past its deadline.
    nimbel::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    // Only a regular file: a device (a link to /dev/zero) never ends.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // One byte more than the bound tells a longer file apart.
    char buffer[port_file_max_bytes + 1];
    std::size_t size = 0;
    while (size < sizeof buffer) {
        const ssize_t n = ::read(fd.get(), buffer + size, sizeof buffer - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    if (size > port_file_max_bytes) return std::nullopt;
    return parse_port_text(std::string_view(buffer, size));
}

}  // namespace nimbel::sidecar
