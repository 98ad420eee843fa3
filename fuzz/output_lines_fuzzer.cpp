// Server output: arbitrary bytes, no newline, very long lines, broken UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/steering_check.h"
#include "src/sidecar/output_forwarder.h"

using nimbel::sidecar::LineSplitter;

namespace {

std::vector<std::string> split_whole(std::string_view bytes, std::size_t max) {
    LineSplitter s(max);
    auto lines = s.feed(bytes);
    for (auto& l : s.finish()) lines.push_back(std::move(l));
    return lines;
}

// The lines a plain reading finds: split at "\n", one "\r" before it
// dropped; what follows the last "\n" is a line when it is not empty.
std::vector<std::string> reference_lines(std::string_view bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', start)) {
        std::string_view line = bytes.substr(start, at - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = at + 1;
    }
    if (start < bytes.size()) lines.emplace_back(bytes.substr(start));
    return lines;
}

// A relayed line is the prefix, text that steers nothing, and one "\n"; a
// line with nothing to neutralize goes out as it came.
void check_relayed(const std::string& line) {
    const std::string out = nimbel::sidecar::relayed_line(line);
    const std::string_view prefix = nimbel::sidecar::server_line_prefix;
    if (out.compare(0, prefix.size(), prefix) != 0 || out.back() != '\n') std::abort();
    const std::string_view text = std::string_view(out).substr(prefix.size(), out.size() - prefix.size() - 1);
    if (!nimbel::is_valid_utf8(text)) std::abort();
    if (nimbel::fuzz::holds_steering_character(text)) std::abort();
    if (!nimbel::fuzz::may_hold_steering_character(line) && nimbel::is_valid_utf8(line) && text != line) std::abort();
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
        check_relayed(line);
    }
    if (total > bytes.size()) std::abort();

    // Every line comes out whole, in order, as one or more pieces; nothing
    // is lost or added, and a well-formed line reads the same after the
    // replacement of invalid bytes, so no character was cut apart.
    std::size_t next = 0;
    for (const auto& line : reference_lines(bytes)) {
        std::string joined, shown;
        do {
            if (next == whole.size()) std::abort();
            joined += whole[next];
            shown += nimbel::replace_invalid_utf8(whole[next]);
            ++next;
        } while (joined.size() < line.size());
        if (joined != line) std::abort();
        if (nimbel::is_valid_utf8(line) && shown != line) std::abort();
    }
    if (next != whole.size()) std::abort();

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
