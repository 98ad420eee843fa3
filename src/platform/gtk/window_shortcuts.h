#pragma once

// The main window's own keys, decided without the toolkit: which action a
// key press stands for, and the zoom levels the zoom keys step through.
// Key values are X keysyms (the numbers GDK's key values also are).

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

// The zoom level after one step in or out (direction +1 or -1) from
// `current`, through the usual steps between 30 % and 300 %; a level
// between two steps goes to the next one in that direction.
double next_zoom_level(double current, int direction);

}  // namespace nimbel::platform::gtk

namespace nimbel::platform::gtk {

// Whether a step back or forward in the view's history from `current` to
// `target` stays with the same scheme, host and port: the history may hold
// the pages of a server that has since been replaced, or the shell's own
// pages, which the keys do not go back to.
bool history_step_allowed(const std::string& current, const std::string& target);

}  // namespace nimbel::platform::gtk
