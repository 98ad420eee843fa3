// When the main window loads its page again after its web process ended,
// and what it says.

#include <gtest/gtest.h>

#include <chrono>

#include "src/main/web_process_deaths.h"

namespace {

using nimbel::platform::WebProcessEnd;
using nimbel::shell::WebProcessDeaths;
using namespace std::chrono_literals;

TEST(WebProcessDeaths, ThreeEndsWithinTheSpanStopTheReloads) {
    const auto t0 = WebProcessDeaths::Clock::time_point{} + 1000s;
    struct Step {
        std::chrono::milliseconds at;
        bool reload;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"three quick ends", {{0ms, true}, {1000ms, true}, {2000ms, false}, {3000ms, false}}},
        {"ends a span apart", {{0ms, true}, {30s, true}, {60s, true}, {90s, true}, {120s, true}}},
        {"the first end ages out", {{0ms, true}, {59s, true}, {60s, true}, {61s, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebProcessDeaths deaths;
        for (const auto& step : c.steps) EXPECT_EQ(deaths.reload_after_end(t0 + step.at), step.reload);
    }

    WebProcessDeaths deaths;
    EXPECT_TRUE(deaths.reload_after_end(t0));
    EXPECT_TRUE(deaths.reload_after_end(t0 + 1s));
    EXPECT_FALSE(deaths.reload_after_end(t0 + 2s));
    deaths.forget();  // the user asked for the page again
    EXPECT_TRUE(deaths.reload_after_end(t0 + 3s));
    EXPECT_TRUE(deaths.reload_after_end(t0 + 4s));
    EXPECT_FALSE(deaths.reload_after_end(t0 + 5s));
}

TEST(WebProcessDeaths, TheLineNamesTheReason) {
    using nimbel::shell::web_process_end_line;
    EXPECT_EQ(web_process_end_line(WebProcessEnd::crashed, true),
              "the window's web process ended (crashed); loading the page again");
    EXPECT_EQ(web_process_end_line(WebProcessEnd::memory_limit, true),
              "the window's web process ended (exceeded its memory limit); loading the page again");
    EXPECT_EQ(web_process_end_line(WebProcessEnd::ended_by_shell, false),
              "the window's web process ended (ended by the shell); it ended 3 times within 60 s, "
              "not loading the page again");
    using nimbel::shell::describe_web_process_ends_in_russian;
    EXPECT_EQ(describe_web_process_ends_in_russian(WebProcessEnd::memory_limit),
              "Процесс страницы завершился 3 раза за минуту (последний раз — превышен предел памяти).");
    EXPECT_EQ(describe_web_process_ends_in_russian(WebProcessEnd::crashed),
              "Процесс страницы завершился 3 раза за минуту (последний раз — сбой).");
}

}  // namespace
