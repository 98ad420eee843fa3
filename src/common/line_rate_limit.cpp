#include "src/common/line_rate_limit.h"

namespace nimbel {

bool LineRateLimit::admit(Clock::time_point now) noexcept {
    if (active_ && now >= period_end_ && left_out_ == 0) active_ = false;
    if (!active_) {
        active_ = true;
        flooding_ = false;
        period_end_ = now + period_;
        admitted_ = 0;
        left_out_ = 0;
    }
    if (!flooding_ && admitted_ < burst_) {
        ++admitted_;
        return true;
    }
    ++left_out_;
    return false;
}

std::optional<std::size_t> LineRateLimit::take_summary(Clock::time_point now) noexcept {
    if (!active_ || now < period_end_) return std::nullopt;
    if (left_out_ == 0) {
        active_ = false;
        return std::nullopt;
    }
    const std::size_t count = left_out_;
    // Lines kept coming: the next period writes none of its own, only its
    // count, until a period passes without any.
    flooding_ = true;
    period_end_ = now + period_;
    admitted_ = 0;
    left_out_ = 0;
    return count;
}

std::optional<LineRateLimit::Clock::time_point> LineRateLimit::summary_due() const noexcept {
    if (!active_ || left_out_ == 0) return std::nullopt;
    return period_end_;
}

}  // namespace nimbel
