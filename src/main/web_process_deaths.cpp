#include "src/main/web_process_deaths.h"

namespace nimbel::shell {

bool WebProcessDeaths::reload_after_end(Clock::time_point now) {
    ends_.push_back(now);
    while (!ends_.empty() && now - ends_.front() >= span) ends_.pop_front();
    return ends_.size() < limit;
}

namespace {

const char* reason_text(platform::WebProcessEnd end) {
    switch (end) {
        case platform::WebProcessEnd::crashed: return "crashed";
        case platform::WebProcessEnd::memory_limit: return "exceeded its memory limit";
        case platform::WebProcessEnd::ended_by_shell: return "ended by the shell";
    }
    return "crashed";
}

}  // namespace

std::string web_process_end_line(platform::WebProcessEnd end, bool reloading) {
    std::string line = std::string("the window's web process ended (") + reason_text(end) + "); ";
    if (reloading) return line + "loading the page again";
    return line + "it ended " + std::to_string(WebProcessDeaths::limit) + " times within " +
           std::to_string(WebProcessDeaths::span.count()) + " s, not loading the page again";
}

std::string describe_web_process_ends_in_russian(platform::WebProcessEnd last) {
    std::string text = "Процесс страницы завершился " + std::to_string(WebProcessDeaths::limit) + " раза за минуту";
    switch (last) {
        case platform::WebProcessEnd::crashed: return text + " (последний раз — сбой).";
        case platform::WebProcessEnd::memory_limit: return text + " (последний раз — превышен предел памяти).";
        case platform::WebProcessEnd::ended_by_shell: return text + ".";
    }
    return text + ".";
}

}  // namespace nimbel::shell
