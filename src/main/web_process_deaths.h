#pragma once

// What the main window does when its web process ends: the page is loaded
// again, unless the process ended too often lately, when the shell's own
// page says so instead (a page that ends its process at every load would
// otherwise be loaded for ever). Plain code.

#include <chrono>
#include <deque>
#include <string>

#include "src/platform/application.h"

namespace nimbel::shell {

class WebProcessDeaths {
public:
    using Clock = std::chrono::steady_clock;
    // This many ends within the span: the page is not loaded again.
    static constexpr std::size_t limit = 3;
    static constexpr std::chrono::seconds span{60};

    // Counts an end at `now`; true when the page is to be loaded again.
    bool reload_after_end(Clock::time_point now);
    // The user asked for the page again: earlier ends count no more.
    void forget() { ends_.clear(); }

private:
    std::deque<Clock::time_point> ends_;
};

// The line on standard error for an end, without its line feed:
// "the window's web process ended (crashed); loading the page again", or,
// when the page is not loaded again, "...; it ended 3 times within 60 s,
// not loading the page again".
std::string web_process_end_line(platform::WebProcessEnd end, bool reloading);

// What the own page says happened, in Russian.
std::string describe_web_process_ends_in_russian(platform::WebProcessEnd last);

}  // namespace nimbel::shell
