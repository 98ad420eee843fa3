/*
 * Drives the restart policy through scripted histories of server starts, ready notices and stops,
 * and checks after chosen steps whether it asks for a pause or gives up. Each history is a list of
 * steps that `run` plays in order against a fresh policy. Time is a plain variable that the steps
 * advance and the policy reads through a callback, so spans of many minutes pass without any
 * sleeping.
 */
#include "src/sidecar/restart_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbel::sidecar {
namespace {

using namespace std::chrono_literals;
using Clock = RestartPolicy::Clock;

struct FakeClock {
    // Far from the clock's zero, so a time ten minutes earlier is still a positive one.
    Clock::time_point now = Clock::time_point() + 1000h;
    RestartPolicy::Now source() {
        // Captures this: the clock must outlive the policy and stay where it is. `run` declares it
        // first, so it is destroyed last.
        return [this] { return now; };
    }
};

// One step of a run: time passes, then a start (that fails or not) or a
// look at the decision.
struct Step {
    // Counted from the previous step, and added to the clock before this step acts.
    std::chrono::milliseconds after{0};
    enum Kind { start_ok, start_fails, ready, stopped, expect_pause, expect_give_up } kind;
    // Read for expect_pause only; the other kinds leave it at zero.
    std::chrono::milliseconds pause{0};
};

void run(const std::string& name, const std::vector<Step>& steps) {
    SCOPED_TRACE(name);
    FakeClock clock;
    RestartPolicy policy(clock.source());
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        clock.now += step.after;
        switch (step.kind) {
            case Step::start_ok: policy.started(); break;
            case Step::start_fails:
                // A failed start is reported as a start first, so it lengthens the pause like a
                // good one and also counts towards giving up.
                policy.started();
                policy.start_failed();
                break;
            case Step::ready: policy.ready(); break;
            case Step::stopped: policy.stopped(); break;
            case Step::expect_pause: {
                const auto decision = policy.next();
                EXPECT_FALSE(decision.give_up);
                EXPECT_EQ(decision.pause, step.pause);
                break;
            }
            case Step::expect_give_up: EXPECT_TRUE(policy.next().give_up); break;
        }
    }
}

TEST(RestartPolicyTest, BacksOffAndGivesUpAfterFiveFailedStartsWithinTenMinutes) {
    using S = Step;
    // The failures fall at 1, 3, 7, 15 and 31 s. At the last check the oldest is five and a half
    // minutes old, so all five still count.
    run("a server that never comes up again",
        {{0ms, S::expect_pause, 1s},
         {1s, S::start_fails}, {0ms, S::expect_pause, 2s},
         {2s, S::start_fails}, {0ms, S::expect_pause, 4s},
         {4s, S::start_fails}, {0ms, S::expect_pause, 8s},
         {8s, S::start_fails}, {0ms, S::expect_pause, 16s},
         {16s, S::start_fails}, {0ms, S::expect_give_up},
         // Giving up is final while the failures are recent.
         {5min, S::expect_give_up}});

    run("a server that comes up every time but keeps dying is started ever more rarely",
        {{0ms, S::expect_pause, 1s}, {1s, S::start_ok}, {0ms, S::expect_pause, 2s}, {2s, S::start_ok},
         {0ms, S::expect_pause, 4s}, {4s, S::start_ok}, {0ms, S::expect_pause, 8s}, {8s, S::start_ok},
         {0ms, S::expect_pause, 16s}, {16s, S::start_ok}, {0ms, S::expect_pause, 16s}, {16s, S::start_ok},
         {0ms, S::expect_pause, 16s}});

    // Three starts give 8 s. Ten minutes later the newest is exactly ten minutes old and no longer
    // counts.
    run("a crash long after the last one starts over at 1 s",
        {{0ms, S::start_ok}, {1s, S::start_ok}, {1s, S::start_ok}, {0ms, S::expect_pause, 8s},
         {10min, S::expect_pause, 1s}});

    // Failures at 0, 3, 6, 9 and 11 min: at 11 min the first has dropped out, leaving four and a
    // 16 s pause. One more makes five within the window.
    run("failures spread wider than ten minutes never add up to five",
        {{0ms, S::start_fails}, {3min, S::start_fails}, {3min, S::start_fails}, {3min, S::start_fails},
         {2min, S::start_fails}, {0ms, S::expect_pause, 16s}, {0ms, S::start_fails},
         {0ms, S::expect_give_up}});

    run("four failures and a good start do not give up",
        {{0ms, S::start_fails}, {1s, S::start_fails}, {1s, S::start_fails}, {1s, S::start_fails},
         {1s, S::start_ok}, {0ms, S::expect_pause, 16s}});
}

TEST(RestartPolicyTest, AServerThatStopsSoonAfterItIsReadyCountsAsAFailedStart) {
    using S = Step;
    // Each start answers: only how long each then runs differs.
    run("ready, then gone half a second later, every time: given up after five",
        {{0ms, S::expect_pause, 1s},
         {1s, S::start_ok}, {1s, S::ready}, {500ms, S::stopped}, {0ms, S::expect_pause, 2s},
         {2s, S::start_ok}, {1s, S::ready}, {500ms, S::stopped}, {0ms, S::expect_pause, 4s},
         {4s, S::start_ok}, {1s, S::ready}, {500ms, S::stopped}, {0ms, S::expect_pause, 8s},
         {8s, S::start_ok}, {1s, S::ready}, {500ms, S::stopped}, {0ms, S::expect_pause, 16s},
         {16s, S::start_ok}, {1s, S::ready}, {500ms, S::stopped}, {0ms, S::expect_give_up}});

    // The first run has no start before it, so four starts lie behind the final 16 s.
    run("runs of the shortest good length or longer are no failures",
        {{0ms, S::ready}, {RestartPolicy::shortest_run, S::stopped}, {1s, S::start_ok}, {1s, S::ready},
         {1min, S::stopped}, {1s, S::start_ok}, {1s, S::ready}, {RestartPolicy::shortest_run, S::stopped},
         {1s, S::start_ok}, {1s, S::ready}, {RestartPolicy::shortest_run, S::stopped}, {1s, S::start_ok},
         {1s, S::ready}, {RestartPolicy::shortest_run, S::stopped}, {0ms, S::expect_pause, 16s}});

    // Four failures are already recorded, so counting either stop would make five and give up.
    run("a stop without a ready server before it counts nothing",
        {{0ms, S::start_fails}, {0ms, S::start_fails}, {0ms, S::start_fails}, {0ms, S::start_fails},
         {0ms, S::stopped}, {0ms, S::stopped}, {0ms, S::expect_pause, 16s}});

    // Were every stop counted, the five would mean giving up. The pause stays at 1 s because no
    // start was made.
    run("each ready is matched by one stop only",
        {{0ms, S::ready}, {1s, S::stopped}, {0ms, S::stopped}, {0ms, S::stopped}, {0ms, S::stopped},
         {0ms, S::stopped}, {0ms, S::expect_pause, 1s}});
}

}  // namespace
}  // namespace nimbel::sidecar
