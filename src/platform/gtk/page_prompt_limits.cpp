/*
 * Each limit compares the caller's time with one remembered moment; an admitted dialog moves it
 * only once `answered` is called.
 */
#include "src/platform/gtk/page_prompt_limits.h"

namespace nimbel::platform::gtk {

bool ScriptDialogLimit::admit(Clock::time_point now) {
    if (!seen_ || now - last_ >= quiet_time) in_a_row_ = 0;
    if (in_a_row_ >= dialogs_in_a_row) {
        // A refusal restarts the quiet time, so a page that keeps asking stays refused.
        seen_ = true;
        last_ = now;
        return false;
    }
    ++in_a_row_;
    return true;
}

void ScriptDialogLimit::answered(Clock::time_point now) {
    seen_ = true;
    last_ = now;
}

void PrintLimit::user_input(Clock::time_point now) {
    pending_ = true;
    input_at_ = now;
}

bool PrintLimit::admit(Clock::time_point now) {
    if (!pending_ || now - input_at_ > gesture_time) return false;
    pending_ = false;
    return true;
}

}  // namespace nimbel::platform::gtk
