#pragma once

// What a page may put in front of the user, decided without the toolkit.
//
// Script dialogs (alert, confirm, prompt, the leave-page question): a page
// gets a few in a row; a dialog it opens soon after the user answered the
// previous one counts as part of the row, and past the first few such
// dialogs are answered at once without being shown (alert returns, confirm
// says no, prompt gives nothing, a page may be left) until the page leaves
// the user in peace for a while (loading another page does not start a
// new row: a page that reloads itself between dialogs gains nothing).
//
// Printing: only right after the user's own input in the view (a click or
// a key), and once for each such input.

#include <chrono>

namespace nimbel::platform::gtk {

class ScriptDialogLimit {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int dialogs_in_a_row = 3;
    static constexpr std::chrono::milliseconds quiet_time{3000};

    // A dialog was asked for: true to show it, false to answer it at once.
    bool admit(Clock::time_point now);
    // The shown dialog was answered.
    void answered(Clock::time_point now);

private:
    int in_a_row_ = 0;
    bool seen_ = false;
    Clock::time_point last_{};  // the last answer, or the last dialog refused
};

class PrintLimit {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds gesture_time{5000};

    // The user clicked or typed in the view.
    void user_input(Clock::time_point now);
    // The page asked to print: true to go ahead (the input is used up).
    bool admit(Clock::time_point now);

private:
    bool pending_ = false;
    Clock::time_point input_at_{};
};

}  // namespace nimbel::platform::gtk
