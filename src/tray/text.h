#pragma once

#include <string>
#include <string_view>

namespace nimbel::tray {

// `text` without leading and trailing Unicode white space (the 25 code points
// with the White_Space property). `text` is UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

// Writes `line` to standard error with one write(2), so lines from different
// threads do not interleave. The caller includes the line feed.
void write_stderr_line(std::string_view line);

}  // namespace nimbel::tray
