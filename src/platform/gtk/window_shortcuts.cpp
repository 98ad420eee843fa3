#include "src/platform/gtk/window_shortcuts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "src/common/url_parts.h"

namespace nimbel::platform::gtk {
namespace {

// X keysyms.
constexpr unsigned key_0 = 0x030;
constexpr unsigned key_plus = 0x02b;
constexpr unsigned key_equal = 0x03d;
constexpr unsigned key_minus = 0x02d;
constexpr unsigned key_underscore = 0x05f;
constexpr unsigned key_f = 0x066;
constexpr unsigned key_q = 0x071;
constexpr unsigned key_r = 0x072;
constexpr unsigned key_w = 0x077;
constexpr unsigned key_F = 0x046;
constexpr unsigned key_Q = 0x051;
constexpr unsigned key_R = 0x052;
constexpr unsigned key_W = 0x057;
constexpr unsigned key_left = 0xff51;
constexpr unsigned key_right = 0xff53;
constexpr unsigned key_kp_left = 0xff96;
constexpr unsigned key_kp_right = 0xff98;
constexpr unsigned key_kp_add = 0xffab;
constexpr unsigned key_kp_subtract = 0xffad;
constexpr unsigned key_kp_0 = 0xffb0;
constexpr unsigned key_kp_insert = 0xff9e;  // keypad 0 with Num Lock off
constexpr unsigned key_f5 = 0xffc2;
constexpr unsigned key_return = 0xff0d;
constexpr unsigned key_kp_enter = 0xff8d;
constexpr unsigned key_iso_enter = 0xfe34;
constexpr unsigned key_escape = 0xff1b;
constexpr unsigned key_back = 0x1008ff26;     // XF86Back
constexpr unsigned key_forward = 0x1008ff27;  // XF86Forward
constexpr unsigned key_reload = 0x1008ff73;   // XF86Reload

std::optional<WindowShortcut> with_ctrl(unsigned keyval) {
    switch (keyval) {
        case key_q:
        case key_Q: return WindowShortcut::quit;
        case key_w:
        case key_W: return WindowShortcut::close;
        case key_r:
        case key_R: return WindowShortcut::reload;
        case key_f:
        case key_F: return WindowShortcut::find;
        case key_plus:
        case key_equal:
        case key_kp_add: return WindowShortcut::zoom_in;
        case key_minus:
        case key_underscore:
        case key_kp_subtract: return WindowShortcut::zoom_out;
        case key_0:
        case key_kp_0:
        case key_kp_insert: return WindowShortcut::zoom_reset;
        default: return std::nullopt;
    }
}

std::optional<WindowShortcut> with_alt(unsigned keyval) {
    switch (keyval) {
        case key_left:
        case key_kp_left: return WindowShortcut::back;
        case key_right:
        case key_kp_right: return WindowShortcut::forward;
        default: return std::nullopt;
    }
}

// Keys that act without a modifier: shortcut_for comes here only when Ctrl, Alt and Shift are all
// up.
std::optional<WindowShortcut> plain(unsigned keyval) {
    switch (keyval) {
        case key_f5:
        case key_reload: return WindowShortcut::reload;
        case key_back: return WindowShortcut::back;
        case key_forward: return WindowShortcut::forward;
        default: return std::nullopt;
    }
}

// Must stay in ascending order: next_zoom_level takes the first match from one end and uses the
// two ends as limits.
constexpr std::array<double, 13> zoom_levels{0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

}  // namespace

// Super rules out every shortcut, and Ctrl together with Alt matches no table, so both give none.
WindowShortcut shortcut_for(const KeyPress& press) {
    if (press.super) return WindowShortcut::none;
    // The first key value that matches wins, so the active layout goes before the others. A value
    // that is not in the table, such as a Cyrillic letter, just passes the turn to the next one.
    for (const unsigned keyval : press.keyvals) {
        std::optional<WindowShortcut> found;
        if (press.ctrl && !press.alt) {
            found = with_ctrl(keyval);
            // Ctrl+Shift+Q and the like are not these keys; the zoom keys
            // often need Shift for "+" itself.
            if (found && press.shift && *found != WindowShortcut::zoom_in) found.reset();
        } else if (press.alt && !press.ctrl && !press.shift) {
            found = with_alt(keyval);
        } else if (!press.ctrl && !press.alt && !press.shift) {
            found = plain(keyval);
        }
        if (found) return *found;
    }
    return WindowShortcut::none;
}

WindowShortcut shortcut_for(const ButtonPress& press) {
    if (press.super) return WindowShortcut::none;
    switch (press.button) {
        case 8: return WindowShortcut::back;
        case 9: return WindowShortcut::forward;
        default: return WindowShortcut::none;
    }
}

std::optional<int> WheelZoom::steps(double delta, bool ctrl, bool alt, bool super) {
    if (!ctrl || alt || super) {
        // The page's own scrolling: what was gathered for a zoom is not
        // carried over to the next one.
        pending_ = 0.0;
        return std::nullopt;
    }
    if (!std::isfinite(delta)) return 0;
    // A turn the other way starts afresh.
    if ((pending_ > 0.0 && delta < 0.0) || (pending_ < 0.0 && delta > 0.0)) pending_ = 0.0;
    pending_ += delta;
    // Whole notches only; a huge delta is still a few steps, not thousands.
    const double whole = std::clamp(std::trunc(pending_), -10.0, 10.0);
    pending_ -= std::trunc(pending_);
    return -static_cast<int>(whole);
}

FindBarKey find_bar_key(const KeyPress& press) {
    if (press.ctrl || press.alt || press.super || press.keyvals.empty()) return FindBarKey::none;
    switch (press.keyvals.front()) {
        case key_return:
        case key_kp_enter:
        case key_iso_enter: return press.shift ? FindBarKey::previous : FindBarKey::next;
        case key_escape: return FindBarKey::close;
        default: return FindBarKey::none;
    }
}

// From 1.0 a step in gives 1.1. From 0.7 a step in gives 0.8 and a step out gives 0.67. At 3.0 a
// step in stays at 3.0, and a direction of 0 returns the level unchanged.
double next_zoom_level(double current, int direction) {
    // Tolerance for a level that is a rounding error away from a step: 1.0996 counts as 1.1, so
    // stepping in gives 1.25 rather than a barely visible move to 1.1.
    constexpr double near = 0.005;
    if (direction > 0) {
        for (const double level : zoom_levels)
            if (level > current + near) return level;
        return zoom_levels.back();
    }
    if (direction < 0) {
        for (auto it = zoom_levels.rbegin(); it != zoom_levels.rend(); ++it)
            if (*it < current - near) return *it;
        return zoom_levels.front();
    }
    return current;
}

// Paths play no part: two pages on port 8080 of one host pass, while a step from port 8080 to 8081
// does not. An address that cannot be parsed, or a current page without a host, refuses the step.
bool history_step_allowed(const std::string& current, const std::string& target) {
    const auto from = parse_url(current);
    const auto to = parse_url(target);
    if (!from || !to || from->host.empty()) return false;
    return from->scheme == to->scheme && from->host == to->host && from->port == to->port;
}

}  // namespace nimbel::platform::gtk
