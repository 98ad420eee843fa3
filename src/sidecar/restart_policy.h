#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

namespace nimbel::sidecar {

// When to start a local server again after it stopped on its own, and when
// to stop trying. Plain decisions on an injected clock:
//  - the pause before a start is 1 s, doubled for every start already made
//    within the last ten minutes, at most 16 s (1, 2, 4, 8, 16 s), so a
//    server that keeps dying is started ever more rarely;
//  - after five failed starts within ten minutes no start follows. A start
//    fails when the server never becomes ready, or when it stops again
//    less than `shortest_run` after it did: a server that dies just after
//    it is ready is no better than one that never is.
class RestartPolicy {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::chrono::minutes window{10};
    static constexpr int failed_starts_to_give_up = 5;
    static constexpr std::chrono::seconds first_pause{1};
    static constexpr std::chrono::seconds longest_pause{16};
    static constexpr std::chrono::seconds shortest_run{30};

    explicit RestartPolicy(Now now = Clock::now);

    struct Decision {
        bool give_up = false;
        std::chrono::milliseconds pause{0};  // before the next start, when not giving up
    };
    // What to do now that no server runs.
    Decision next();

    // A start was made now.
    void started();
    // The start made last did not get the server ready.
    void start_failed();
    // The server answers now.
    void ready();
    // The server that answered has stopped now: a failed start when it
    // answered less than `shortest_run` ago.
    void stopped();

private:
    void forget_old(Clock::time_point now);

    Now now_;
    std::deque<Clock::time_point> starts_;
    std::deque<Clock::time_point> failures_;
    std::optional<Clock::time_point> ready_at_;
};

}  // namespace nimbel::sidecar
