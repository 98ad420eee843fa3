#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/unicode_text.h"

namespace nimbel::sidecar {

// Splits a byte stream into lines. A line ends at "\n"; one "\r" right before
// the "\n" is dropped. A line longer than `max_line_bytes` is handed out in
// pieces of at most that many bytes, each cut placed before a UTF-8 lead byte
// when one lies within the last three bytes, so that well-formed characters are
// not broken apart. This bounds the memory held for a single line.
class LineSplitter {
public:
    static constexpr std::size_t default_max_line_bytes = 64 * 1024;

    explicit LineSplitter(std::size_t max_line_bytes = default_max_line_bytes);

    // Adds bytes and returns the lines (or pieces of long lines) now complete.
    std::vector<std::string> feed(std::string_view bytes);
    // End of stream: what is left, without a terminator, is the last line.
    std::vector<std::string> finish();

    // Bytes held back waiting for the rest of their line.
    std::size_t pending_bytes() const noexcept { return pending_.size(); }

private:
    std::size_t max_line_bytes_;
    std::string pending_;
};

}  // namespace nimbel::sidecar
