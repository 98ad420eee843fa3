#pragma once

// The main window's own keys, decided without the toolkit: which action a
// key press stands for, and the zoom levels the zoom keys step through.
// Key values are X keysyms (the numbers GDK's key values also are).

#include <optional>
#include <string>
#include <vector>

namespace nimbel::platform::gtk {

enum class WindowShortcut {
    none,
    quit,        // Ctrl+Q
    close,       // Ctrl+W: as the window's close button
    reload,      // F5, Ctrl+R
    zoom_in,     // Ctrl+plus (Ctrl+=, keypad +)
    zoom_out,    // Ctrl+minus (keypad -)
    zoom_reset,  // Ctrl+0 (keypad 0)
    back,        // Alt+Left
    forward,     // Alt+Right
    find,        // Ctrl+F: the find bar
};

struct KeyPress {
    // The key value the press produced in the active layout, then the values
    // the same physical key gives in the keyboard's other layouts: Ctrl+Q
    // is the key marked Q whichever layout is active (Й in a Russian one).
    std::vector<unsigned> keyvals;
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
};

WindowShortcut shortcut_for(const KeyPress& press);

// A press of a mouse button over the page. GDK numbers the pointer's
// buttons from 1 (left); the side buttons come as 8 (back) and 9 (forward).
struct ButtonPress {
    unsigned button = 0;
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
};

// back for the back button, forward for the forward one; none for any
// other (the page's), and for presses with Super held (the desktop's).
WindowShortcut shortcut_for(const ButtonPress& press);

// A turn of the wheel over the page with Ctrl held zooms: one step of
// next_zoom_level per notch, up is in. A touchpad's smooth scrolling comes
// in fractions of a notch, which add up until they make one.
class WheelZoom {
public:
    // `delta` is the vertical scroll as GDK gives it (negative up, one
    // notch is 1.0). None: the turn is not a zoom (no Ctrl, or Alt or
    // Super with it) and scrolls the page. Otherwise the number of zoom
    // steps to take now, positive in, negative out; 0 while a fraction
    // gathers.
    std::optional<int> steps(double delta, bool ctrl, bool alt, bool super);

private:
    double pending_ = 0.0;
};

// What a key press in the find bar's entry does.
enum class FindBarKey {
    none,      // typing, for the entry
    next,      // Enter
    previous,  // Shift+Enter
    close,     // Escape
};

FindBarKey find_bar_key(const KeyPress& press);

// The zoom level after one step in or out (direction +1 or -1) from
// `current`, through the usual steps between 30 % and 300 %; a level
// between two steps goes to the next one in that direction.
double next_zoom_level(double current, int direction);

// Whether a step back or forward in the view's history from `current` to
// `target` stays with the same scheme, host and port: the history may hold
// the pages of a server that has since been replaced, or the shell's own
// pages, which the keys do not go back to.
bool history_step_allowed(const std::string& current, const std::string& target);

}  // namespace nimbel::platform::gtk
