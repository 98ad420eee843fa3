// The window's plain decisions: which key press is which shortcut, the zoom
// steps, history steps, how many script dialogs a page gets, when it may
// print, and what is left of the engine's context menu.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "src/platform/gtk/context_menu_plan.h"
#include "src/platform/gtk/page_prompt_limits.h"
#include "src/platform/gtk/window_shortcuts.h"

namespace nimbel::platform::gtk {
namespace {

using namespace std::chrono_literals;

// Checks the window's decisions without opening a window: the functions and limit objects get
// plain key values, addresses, menu entries and points in time. Most tests walk a table of inputs
// and expected answers and print the failing row. The dialog and print limits take the time as an
// argument, so those tests move a variable forward by hand and never sleep. These flags let a
// table row combine modifiers in one number, which press() spreads over the fields of a KeyPress.
enum Mods : unsigned { none = 0, ctrl = 1, alt = 2, shift = 4, super = 8 };

// Takes several key values for one press, as a key can have one for each keyboard layout. For ctrl
// | shift, which is 5, the ctrl and shift fields come out true and alt and super false.
KeyPress press(std::vector<unsigned> keyvals, unsigned mods) {
    KeyPress p;
    p.keyvals = std::move(keyvals);
    p.ctrl = (mods & ctrl) != 0;
    p.alt = (mods & alt) != 0;
    p.shift = (mods & shift) != 0;
    p.super = (mods & super) != 0;
    return p;
}

TEST(WindowShortcuts, KeyPressesAndWhatTheyDo) {
    constexpr unsigned cyrillic_shorti = 0x6ca;  // the Q key in a Russian layout
    constexpr unsigned cyrillic_ka = 0x6cb;      // the R key
    struct Case {
        const char* name;
        KeyPress key;
        WindowShortcut expected;
    };
    const Case cases[] = {
        {"Ctrl+Q", press({'q'}, ctrl), WindowShortcut::quit},
        {"Ctrl+Q with Caps Lock", press({'Q'}, ctrl), WindowShortcut::quit},
        {"Ctrl+Q in a Russian layout", press({cyrillic_shorti, 'q'}, ctrl), WindowShortcut::quit},
        {"Ctrl+Shift+Q", press({'Q'}, ctrl | shift), WindowShortcut::none},
        {"Ctrl+Alt+Q", press({'q'}, ctrl | alt), WindowShortcut::none},
        {"Q alone", press({'q'}, none), WindowShortcut::none},
        {"Super+Ctrl+Q", press({'q'}, ctrl | super), WindowShortcut::none},
        {"Ctrl+W", press({'w'}, ctrl), WindowShortcut::close},
        {"F5", press({0xffc2}, none), WindowShortcut::reload},
        {"Ctrl+F5 is no key of ours", press({0xffc2}, ctrl), WindowShortcut::none},
        {"Ctrl+R", press({'r'}, ctrl), WindowShortcut::reload},
        {"Ctrl+R in a Russian layout", press({cyrillic_ka, 'r'}, ctrl), WindowShortcut::reload},
        {"Ctrl+plus", press({'+'}, ctrl | shift), WindowShortcut::zoom_in},
        {"Ctrl+=", press({'='}, ctrl), WindowShortcut::zoom_in},
        {"Ctrl+keypad plus", press({0xffab}, ctrl), WindowShortcut::zoom_in},
        {"Ctrl+minus", press({'-'}, ctrl), WindowShortcut::zoom_out},
        {"Ctrl+keypad minus", press({0xffad}, ctrl), WindowShortcut::zoom_out},
        {"Ctrl+0", press({'0'}, ctrl), WindowShortcut::zoom_reset},
        {"Ctrl+keypad 0", press({0xffb0}, ctrl), WindowShortcut::zoom_reset},
        {"Alt+Left", press({0xff51}, alt), WindowShortcut::back},
        {"Alt+Right", press({0xff53}, alt), WindowShortcut::forward},
        {"Left alone moves the caret", press({0xff51}, none), WindowShortcut::none},
        {"Ctrl+Left moves by words", press({0xff51}, ctrl), WindowShortcut::none},
        {"Alt+Shift+Left", press({0xff51}, alt | shift), WindowShortcut::none},
        {"Ctrl+C stays the page's", press({'c'}, ctrl), WindowShortcut::none},
        {"the browser back key", press({0x1008ff26}, none), WindowShortcut::back},
        {"Ctrl+F", press({'f'}, ctrl), WindowShortcut::find},
        {"Ctrl+F in a Russian layout", press({0x6c1, 'f'}, ctrl), WindowShortcut::find},
        {"Ctrl+Shift+F", press({'F'}, ctrl | shift), WindowShortcut::none},
        {"F alone is typing", press({'f'}, none), WindowShortcut::none},
        {"Alt+F", press({'f'}, alt), WindowShortcut::none},
    };
    for (const Case& c : cases) EXPECT_EQ(shortcut_for(c.key), c.expected) << c.name;
}

TEST(WindowShortcuts, TheMousesSideButtonsStepThroughTheHistory) {
    struct Case {
        const char* name;
        ButtonPress button;
        WindowShortcut expected;
    };
    const Case cases[] = {
        {"back button", {8}, WindowShortcut::back},
        {"forward button", {9}, WindowShortcut::forward},
        {"back button with Ctrl", {8, true}, WindowShortcut::back},
        {"back button with Super", {8, false, false, false, true}, WindowShortcut::none},
        {"left button", {1}, WindowShortcut::none},
        {"middle button", {2}, WindowShortcut::none},
        {"right button", {3}, WindowShortcut::none},
        {"an old wheel's button", {4}, WindowShortcut::none},
        {"a tilt button", {7}, WindowShortcut::none},
        {"a tenth button", {10}, WindowShortcut::none},
    };
    for (const Case& c : cases) EXPECT_EQ(shortcut_for(c.button), c.expected) << c.name;
}

TEST(WindowShortcuts, CtrlAndTheWheelZoomANotchAStep) {
    constexpr int page = std::numeric_limits<int>::min();  // not a zoom: the page scrolls
    struct Turn {
        double delta;
        unsigned mods;
        int steps;
    };
    struct Case {
        const char* name;
        std::vector<Turn> turns;
    };
    const Case cases[] = {
        {"a notch up is in", {{-1.0, ctrl, +1}}},
        {"a notch down is out", {{1.0, ctrl, -1}}},
        {"two notches at once", {{-2.0, ctrl, +2}}},
        {"without Ctrl the page scrolls", {{-1.0, none, page}}},
        {"Ctrl+Alt is not ours", {{-1.0, ctrl | alt, page}}},
        {"Super is the desktop's", {{-1.0, ctrl | super, page}}},
        {"Ctrl+Shift zooms too", {{1.0, ctrl | shift, -1}}},
        {"a touchpad's fractions add up", {{-0.4, ctrl, 0}, {-0.4, ctrl, 0}, {-0.4, ctrl, +1}, {-0.4, ctrl, 0}}},
        {"a turn back starts afresh", {{-0.6, ctrl, 0}, {0.6, ctrl, 0}, {0.6, ctrl, -1}}},
        {"scrolling between forgets the fraction", {{-0.6, ctrl, 0}, {-1.0, none, page}, {-0.6, ctrl, 0}}},
        {"a wild delta is a few steps", {{-1e9, ctrl, +10}, {1e9, ctrl, -10}}},
        {"not a number is nothing", {{std::nan(""), ctrl, 0}, {-1.0, ctrl, +1}}},
    };
    for (const Case& c : cases) {
        WheelZoom zoom;
        for (std::size_t i = 0; i < c.turns.size(); ++i) {
            const Turn& t = c.turns[i];
            const auto steps = zoom.steps(t.delta, (t.mods & ctrl) != 0, (t.mods & alt) != 0, (t.mods & super) != 0);
            EXPECT_EQ(steps.value_or(page), t.steps)
                << c.name << ", turn " << i;
        }
    }
}

TEST(WindowShortcuts, TheFindBarsKeys) {
    struct Case {
        const char* name;
        KeyPress key;
        FindBarKey expected;
    };
    const Case cases[] = {
        {"Enter", press({0xff0d}, none), FindBarKey::next},
        {"keypad Enter", press({0xff8d}, none), FindBarKey::next},
        {"Shift+Enter", press({0xff0d}, shift), FindBarKey::previous},
        {"Escape", press({0xff1b}, none), FindBarKey::close},
        {"Shift+Escape", press({0xff1b}, shift), FindBarKey::close},
        {"Ctrl+Enter", press({0xff0d}, ctrl), FindBarKey::none},
        {"Alt+Enter", press({0xff0d}, alt), FindBarKey::none},
        {"a letter", press({'a'}, none), FindBarKey::none},
        {"Backspace", press({0xff08}, none), FindBarKey::none},
        {"nothing", press({}, none), FindBarKey::none},
    };
    for (const Case& c : cases) EXPECT_EQ(find_bar_key(c.key), c.expected) << c.name;
}

TEST(WindowShortcuts, ZoomStepsBetweenThirtyAndThreeHundredPercent) {
    struct Case {
        double from;
        int direction;
        double to;
    };
    // A level between two steps moves to the nearest step in the given direction: 1.2 goes up to
    // 1.25 or down to 1.1. At the ends, 3.0 and 0.3 stay put, and 5.0, above the range, comes down
    // to 3.0.
    const Case cases[] = {{1.0, +1, 1.1}, {1.0, -1, 0.9}, {1.1, -1, 1.0}, {3.0, +1, 3.0}, {0.3, -1, 0.3},
                          {1.2, +1, 1.25}, {1.2, -1, 1.1}, {0.9, +1, 1.0}, {5.0, -1, 3.0}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(next_zoom_level(c.from, c.direction), c.to) << c.from << " " << c.direction;
    double level = 1.0;
    // Twenty steps are more than the way from 1.0 to the top needs, so the later ones also check
    // that the level stays there.
    for (int i = 0; i < 20; ++i) level = next_zoom_level(level, +1);
    EXPECT_DOUBLE_EQ(level, 3.0);
}

TEST(WindowShortcuts, HistoryStepsStayWithTheSameServer) {
    struct Case {
        const char* from;
        const char* to;
        bool allowed;
    };
    // Scheme, host and port must all match, while path, query and fragment may differ. A step to
    // an empty address is refused, and so is about:blank even to itself, as it names no server.
    const Case cases[] = {
        {"http://127.0.0.1:4000/a", "http://127.0.0.1:4000/b?x#y", true},
        {"http://127.0.0.1:4000/a", "http://127.0.0.1:4001/a", false},  // a server since replaced
        {"http://127.0.0.1:4000/", "nimbel://localhost/server-restarting.html", false},
        {"nimbel://localhost/server-stopped.html", "http://127.0.0.1:4000/", false},
        {"http://127.0.0.1:4000/", "https://127.0.0.1:4000/", false},
        {"about:blank", "about:blank", false},
        {"http://127.0.0.1:4000/", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(history_step_allowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

TEST(ScriptDialogs, AFewInARowThenAnsweredUnshownUntilThePageIsQuiet) {
    ScriptDialogLimit limit;
    auto now = std::chrono::steady_clock::now();
    // An alert loop: each dialog comes right after the user's answer.
    for (int i = 0; i < ScriptDialogLimit::dialogs_in_a_row; ++i) {
        ASSERT_TRUE(limit.admit(now)) << i;
        // The user's half second with the dialog is not quiet time. The page asks again 1 ms after
        // the answer, so the row goes on.
        now += 500ms;
        limit.answered(now);
        now += 1ms;
    }
    for (int i = 0; i < 100; ++i) {
        // A refused dialog is never shown, so there is no answered() call here. The refusals
        // themselves must keep the row alive.
        EXPECT_FALSE(limit.admit(now)) << i;
        now += 10ms;
    }
    // Refused dialogs keep the row going; a quiet page starts a new one.
    now += ScriptDialogLimit::quiet_time;
    // The last refusal was 10 ms before the end of the loop, so the page has now been quiet for
    // quiet_time plus 10 ms.
    EXPECT_TRUE(limit.admit(now));
}

TEST(ScriptDialogs, DialogsFarApartAreAllShown) {
    ScriptDialogLimit limit;
    auto now = std::chrono::steady_clock::now();
    // Each round waits out the quiet time after the answer and so starts a new row. This proves
    // something only while 20 is more than dialogs_in_a_row.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(limit.admit(now)) << i;
        now += 2s;  // the user takes time to read it
        limit.answered(now);
        now += ScriptDialogLimit::quiet_time + 1ms;
    }
}

TEST(Printing, OnlyRightAfterTheUsersInputAndOncePerInput) {
    PrintLimit limit;
    auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(limit.admit(now)) << "no input yet";
    limit.user_input(now);
    now += 100ms;
    // Admitting a print uses up the input, so the second request at the same moment is refused
    // although the input is still recent.
    EXPECT_TRUE(limit.admit(now));
    EXPECT_FALSE(limit.admit(now)) << "one input, one print";
    limit.user_input(now);
    now += PrintLimit::gesture_time + 1ms;
    // The input is fresh and has not been used, so only its age, 1 ms over gesture_time, can be
    // the reason for the refusal.
    EXPECT_FALSE(limit.admit(now)) << "long after the input";
}

TEST(ContextMenu, KeepsWhatWorksHereWithRussianLabels) {
    using Kind = ContextMenuEntry::Kind;
    auto kinds = [](const std::vector<ContextMenuEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.kind == Kind::separator ? "—" : e.label.empty() ? "[word]" : e.label);
        return out;
    };
    auto offered = [](std::initializer_list<Kind> list) {
        std::vector<ContextMenuEntry> out;
        for (Kind k : list) out.push_back(ContextMenuEntry{k, "engine label", 0});
        return out;
    };
    struct Case {
        const char* name;
        std::vector<ContextMenuEntry> offered;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"a link: open, open in new window, download, copy address",
         offered({Kind::other, Kind::other, Kind::other, Kind::copy_link_address}),
         {"Копировать адрес ссылки"}},
        {"the page: back, forward, stop, reload", offered({Kind::other, Kind::other, Kind::other, Kind::reload}),
         {"Обновить"}},
        {"a text field",
         offered({Kind::cut, Kind::copy, Kind::paste, Kind::other, Kind::separator, Kind::select_all, Kind::separator,
                  Kind::other, Kind::other}),
         {"Вырезать", "Копировать", "Вставить", "—", "Выделить всё"}},
        {"a misspelt word", offered({Kind::spelling_suggestion, Kind::spelling_suggestion, Kind::separator, Kind::other,
                                     Kind::other, Kind::separator, Kind::cut, Kind::copy, Kind::paste}),
         {"[word]", "[word]", "—", "Вырезать", "Копировать", "Вставить"}},
        {"an image: open, download, copy image, copy address",
         offered({Kind::other, Kind::other, Kind::other, Kind::other}), {}},
        {"separators only", offered({Kind::separator, Kind::separator}), {}},
        {"a separator at the head", offered({Kind::separator, Kind::copy, Kind::select_all}),
         {"Копировать", "Выделить всё"}},
        {"a separator after dropped entries only", offered({Kind::other, Kind::other, Kind::separator, Kind::reload}),
         {"Обновить"}},
    };
    for (const Case& c : cases) EXPECT_EQ(kinds(plan_context_menu(c.offered)), c.kept) << c.name;

    // A suggestion refers back to the engine's own entry.
    const auto plan = plan_context_menu(offered({Kind::other, Kind::spelling_suggestion}));
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].offered, 1u);
}

}  // namespace
}  // namespace nimbel::platform::gtk
