#include "src/common/queued_line_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbel {
namespace {

using Clock = LineRateLimit::Clock;
using std::chrono::seconds;

// One step: lines arriving at a time (seconds from the start), or a look
// for a summary at that time.
struct Step {
    int at;
    int lines;               // lines arriving; 0: look for a summary only
    int admitted;            // how many of them are written
    int summary;             // the summary found before them; -1 for none
};

TEST(LineRateLimit, FirstFewThenOneSummaryAMinuteUntilQuiet) {
    const std::vector<Step> steps = {
        {0, 3, 3, -1},     // a few lines: all written
        {10, 4, 2, -1},    // past the burst of 5: counted
        {59, 0, 0, -1},    // the minute is not over
        {60, 0, 0, 2},     // its count
        {61, 100, 0, -1},  // the flood goes on: nothing written in this minute
        {120, 1, 0, 100},  // the count of that minute comes before the next line
        {180, 0, 0, 1},
        {240, 0, 0, -1},   // a quiet minute ends the flood
        {241, 6, 5, -1},   // a new flood: the first five again
        {301, 0, 0, 1},
    };
    LineRateLimit limit;
    const auto start = Clock::now();
    for (const auto& step : steps) {
        const auto now = start + seconds(step.at);
        const auto summary = limit.take_summary(now);
        EXPECT_EQ(summary ? static_cast<int>(*summary) : -1, step.summary) << "at " << step.at;
        int admitted = 0;
        for (int i = 0; i < step.lines; ++i) admitted += limit.admit(now) ? 1 : 0;
        EXPECT_EQ(admitted, step.admitted) << "at " << step.at;
    }
}

TEST(LineRateLimit, SummaryIsDueOnlyWhileLinesAreHeldBack) {
    LineRateLimit limit(1, seconds(60));
    const auto start = Clock::now();
    EXPECT_FALSE(limit.summary_due());
    EXPECT_TRUE(limit.admit(start));
    EXPECT_FALSE(limit.summary_due());
    EXPECT_FALSE(limit.admit(start + seconds(1)));
    ASSERT_TRUE(limit.summary_due());
    EXPECT_EQ(*limit.summary_due(), start + seconds(60));
    EXPECT_EQ(limit.take_summary(start + seconds(60)), std::optional<std::size_t>(1));
    EXPECT_FALSE(limit.summary_due());
}

}  // namespace
}  // namespace nimbel
