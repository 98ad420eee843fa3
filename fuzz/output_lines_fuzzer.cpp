// Server output: arbitrary bytes, no newline, very long lines, broken UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/sidecar/line_splitter.h"

using nimbel::sidecar::LineSplitter;

namespace {

std::vector<std::string> split_whole(std::string_view bytes, std::size_t max) {
    LineSplitter s(max);
    auto lines = s.feed(bytes);
    for (auto& l : s.finish()) lines.push_back(std::move(l));
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // First byte: the line limit; second: the chunk size of a second reading.
    const std::size_t max = 4 + data[0] % 64;
    const std::size_t chunk = 1 + data[1] % 17;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    const auto whole = split_whole(bytes, max);
    std::size_t total = 0;
    for (const auto& line : whole) {
        if (line.size() > max || line.find('\n') != std::string::npos) std::abort();
        total += line.size();
        const std::string shown = nimbel::replace_invalid_utf8(line);
        if (!nimbel::is_valid_utf8(shown)) std::abort();
        if (nimbel::is_valid_utf8(line) && shown != line) std::abort();
    }
    if (total > bytes.size()) std::abort();

    // However the pipe delivers the bytes, the same lines come out.
    LineSplitter pieces(max);
    std::vector<std::string> chunked;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        for (auto& l : pieces.feed(bytes.substr(at, chunk))) chunked.push_back(std::move(l));
    }
    for (auto& l : pieces.finish()) chunked.push_back(std::move(l));
    if (chunked != whole) std::abort();
    return 0;
}
