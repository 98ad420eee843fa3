#include "src/sidecar/line_splitter.h"


namespace nimbel::sidecar {
namespace {

bool is_continuation_byte(char c) noexcept {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where to cut `data` so that the first piece holds at most `max` bytes.
std::size_t cut_point(std::string_view data, std::size_t max) noexcept {
    for (std::size_t back = 0; back <= 3 && back < max; ++back) {
        if (!is_continuation_byte(data[max - back])) return max - back;
    }
    return max;
}

void append_pieces(std::vector<std::string>& out, std::string_view line, std::size_t max) {
    while (line.size() > max) {
        const std::size_t cut = cut_point(line, max);
        out.emplace_back(line.substr(0, cut));
        line.remove_prefix(cut);
    }
    out.emplace_back(line);
}

}  // namespace

LineSplitter::LineSplitter(std::size_t max_line_bytes)
    : max_line_bytes_(max_line_bytes < 4 ? 4 : max_line_bytes) {}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::vector<std::string> out;
    std::string_view rest(pending_);
    for (;;) {
        const auto newline = rest.find('\n');
        if (newline == std::string_view::npos) break;
        std::string_view line = rest.substr(0, newline);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        append_pieces(out, line, max_line_bytes_);
        rest.remove_prefix(newline + 1);
    }
    // No terminator in `rest`. Hand out pieces of an overlong line, but always
    // keep more than one byte back: a "\r" at the end may belong to a "\r\n".
    while (rest.size() > max_line_bytes_ + 1) {
        const std::size_t cut = cut_point(rest, max_line_bytes_);
        out.emplace_back(rest.substr(0, cut));
        rest.remove_prefix(cut);
    }
    pending_.erase(0, pending_.size() - rest.size());
    return out;
}

std::vector<std::string> LineSplitter::finish() {
    std::vector<std::string> out;
    if (!pending_.empty()) append_pieces(out, pending_, max_line_bytes_);
    pending_.clear();
    return out;
}

}  // namespace nimbel::sidecar
