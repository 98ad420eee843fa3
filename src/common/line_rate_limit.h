#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace nimbel {

// How often one kind of diagnostic line that others can cause is written:
// the first `burst` lines go out; while more keep coming, they are only
// counted, and once per period the count goes out as a summary. A period
// with no line at all ends the flood: the next line starts afresh.
//
// Plain state, no lock: its owner serializes the calls.
class LineRateLimit {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t default_burst = 5;
    static constexpr Clock::duration default_period = std::chrono::minutes(1);

    constexpr explicit LineRateLimit(std::size_t burst = default_burst,
                                     Clock::duration period = default_period) noexcept
        : burst_(burst), period_(period) {}

    // Whether a line arriving at `now` is written. Call take_summary first,
    // so that a period that is over is summed up before the line.
    bool admit(Clock::time_point now) noexcept;

    // The number of lines left out in the period that is over at `now`, or
    // none when no period is over or nothing was left out in it.
    std::optional<std::size_t> take_summary(Clock::time_point now) noexcept;

    // When the current period ends, while lines are held back in it.
    std::optional<Clock::time_point> summary_due() const noexcept;

private:
    std::size_t burst_;
    Clock::duration period_;
    bool active_ = false;    // a period runs
    bool flooding_ = false;  // the period follows one that left lines out: it writes none itself
    Clock::time_point period_end_{};
    std::size_t admitted_ = 0;
    std::size_t left_out_ = 0;
};

}  // namespace nimbel
