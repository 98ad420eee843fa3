#include "src/sidecar/recent_lines.h"

#include <algorithm>

namespace nimbel::sidecar {
namespace {

bool blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// `line` cut to at most max_line_bytes, "…" included, at a character's
// start (the relayed text is well-formed UTF-8).
std::string bounded(std::string_view line) {
    if (line.size() <= RecentLines::max_line_bytes) return std::string(line);
    static constexpr std::string_view ellipsis = "…";
    std::size_t end = RecentLines::max_line_bytes - ellipsis.size();
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    std::string out(line.substr(0, end));
    out += ellipsis;
    return out;
}

}  // namespace

void RecentLines::add(std::string_view line) {
    if (blank(line)) return;
    std::string kept = bounded(line);
    std::lock_guard lock(mutex_);
    if (lines_.size() == max_lines) lines_.pop_front();
    lines_.push_back(std::move(kept));
}

void RecentLines::finish() noexcept {
    try {
        std::lock_guard lock(mutex_);
        finished_ = true;
    } catch (...) {
        // A lock that cannot be taken: the reader's wait runs out instead.
        return;
    }
    finished_cv_.notify_all();
}

bool RecentLines::wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return finished_cv_.wait_for(lock, limit, [this] { return finished_; });
}

std::vector<std::string> RecentLines::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

}  // namespace nimbel::sidecar
