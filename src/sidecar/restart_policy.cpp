/*
 * Derives the pause before the next start, or the decision to give up, from the times of recent
 * starts and failures, which callers report as they happen.
 */
#include "src/sidecar/restart_policy.h"

#include <algorithm>
#include <utility>

namespace nimbel::sidecar {

RestartPolicy::RestartPolicy(Now now) : now_(std::move(now)) {}

void RestartPolicy::forget_old(Clock::time_point now) {
    // Times are appended in clock order, so trimming can stop at the first one still inside the
    // window.
    const auto expired = [&](Clock::time_point t) { return now - t >= window; };
    while (!starts_.empty() && expired(starts_.front())) starts_.pop_front();
    while (!failures_.empty() && expired(failures_.front())) failures_.pop_front();
}

RestartPolicy::Decision RestartPolicy::next() {
    forget_old(now_());
    if (static_cast<int>(failures_.size()) >= failed_starts_to_give_up) return {true, {}};
    std::chrono::milliseconds pause = first_pause;
    // Three recent starts give 8 s; stopping at the cap keeps a long queue from overflowing the
    // pause.
    for (std::size_t i = 0; i < starts_.size() && pause < longest_pause; ++i) pause *= 2;
    return {false, std::min<std::chrono::milliseconds>(pause, longest_pause)};
}

void RestartPolicy::started() {
    const auto now = now_();
    forget_old(now);
    starts_.push_back(now);
}

void RestartPolicy::ready() { ready_at_ = now_(); }

void RestartPolicy::stopped() {
    // Taking the time out lets one ready count at most once: a repeated stop adds no failure.
    const auto ready_at = std::exchange(ready_at_, std::nullopt);
    if (ready_at && now_() - *ready_at < shortest_run) start_failed();
}

void RestartPolicy::start_failed() {
    const auto now = now_();
    forget_old(now);
    failures_.push_back(now);
}

}  // namespace nimbel::sidecar
