#include "src/tray/status_poller.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nimbel::tray {
namespace {

// One answer from the server and the decision it must lead to. A null marker means the answer
// carried none; an empty string counts as a real marker.
struct Poll {
    std::optional<std::string> marker;
    bool sound = true;
    bool has_problems = true;
    CertificateDecision expected;
};

struct Sequence {
    const char* name;
    std::vector<Poll> polls;
};

// The first value says whether to notify, the second whether with sound.
constexpr CertificateDecision quiet{false, false};
constexpr CertificateDecision alert_with_sound{true, true};
constexpr CertificateDecision alert_silent{true, false};

TEST(CertificateRule, SequencesOfAnswers) {
    // Only the last marker is remembered, not a history: A, B, A alerts on B and again on A. A
    // null in between does not erase it, so A, null, A stays quiet. Markers are compared as text,
    // not as times: "Z" and "+00:00" name the same instant yet count as different.
    const std::vector<Sequence> sequences = {
        {"existing_problem_is_baseline_then_new_marker_alerts",
         {{"A", true, true, quiet}, {"A", true, true, quiet}, {"B", true, true, alert_with_sound}}},
        {"null_baseline_then_marker_alerts", {{std::nullopt, true, false, quiet}, {"A", true, true, alert_with_sound}}},
        {"null_keeps_last_seen_marker",
         {{"A", true, true, quiet}, {std::nullopt, true, false, quiet}, {"A", true, true, quiet}}},
        {"null_in_between_then_new_marker_alerts",
         {{"A", true, true, quiet}, {std::nullopt, true, false, quiet}, {"B", true, true, alert_with_sound}}},
        {"sound_flag_off_alerts_silently", {{"A", true, true, quiet}, {"B", false, true, alert_silent}}},
        {"baseline_is_taken_even_with_sound_off", {{"A", false, true, quiet}, {"A", true, true, quiet}}},
        {"has_problems_takes_no_part", {{"A", true, false, quiet}, {"B", true, false, alert_with_sound}}},
        {"return_to_an_earlier_marker_alerts",
         {{"A", true, true, quiet}, {"B", true, true, alert_with_sound}, {"A", true, true, alert_with_sound}}},
        {"markers_compare_byte_for_byte",
         {{"2024-05-01T10:00:00Z", true, true, quiet}, {"2024-05-01T10:00:00+00:00", true, true, alert_with_sound}}},
        {"empty_string_marker_is_a_marker", {{std::nullopt, true, true, quiet}, {"", true, true, alert_with_sound}}},
    };
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        // Both variables live for the whole sequence, since a poll's outcome depends on those
        // before it. They start afresh for the next sequence.
        bool baseline_taken = false;
        std::optional<std::string> last_seen;
        for (std::size_t i = 0; i < sequence.polls.size(); ++i) {
            SCOPED_TRACE("poll " + std::to_string(i + 1));
            const Poll& poll = sequence.polls[i];
            TrayStatus status;
            status.has_problems = poll.has_problems;
            status.last_new_problem_at = poll.marker;
            status.notifications_sound_enabled = poll.sound;
            EXPECT_EQ(evaluate_notification(baseline_taken, last_seen, status), poll.expected);
            // Holds from the first poll on, even when that poll's marker was null.
            EXPECT_TRUE(baseline_taken);
        }
    }
}

TEST(CertificateRule, StateAfterEachStep) {
    bool baseline_taken = false;
    // Starts with a value so that the check for null below proves the baseline overwrote it.
    std::optional<std::string> last_seen = "stale";
    TrayStatus status;
    status.last_new_problem_at = std::nullopt;
    (void)evaluate_notification(baseline_taken, last_seen, status);
    EXPECT_TRUE(baseline_taken);
    EXPECT_EQ(last_seen, std::nullopt);  // the baseline copies null too

    status.last_new_problem_at = "A";
    (void)evaluate_notification(baseline_taken, last_seen, status);
    EXPECT_EQ(last_seen, "A");

    // After the baseline, null no longer overwrites: "A" is kept, so the same marker coming back
    // would not alert again.
    status.last_new_problem_at = std::nullopt;
    (void)evaluate_notification(baseline_taken, last_seen, status);
    EXPECT_EQ(last_seen, "A");
}

}  // namespace
}  // namespace nimbel::tray
