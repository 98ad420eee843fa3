#pragma once

// Which entries of the web view's context menu the window keeps, and their
// labels, decided without the toolkit. Kept: the editing entries (cut, copy,
// paste, select all), copying a link's address, reloading the page and the
// spelling checker's suggestions for a misspelt word; every other entry
// (new windows, downloads, history, media, fonts, input methods, the
// inspector) is dropped, since it does nothing here or leads out of the
// window. The window's own entries are labelled in Russian; a suggestion
// keeps its word.

#include <cstddef>
#include <string>
#include <vector>

namespace nimbel::platform::gtk {

struct ContextMenuEntry {
    enum class Kind { cut, copy, paste, select_all, copy_link_address, reload, spelling_suggestion, separator, other };
    Kind kind = Kind::other;
    std::string label;           // the shell's own label; empty for a suggestion, which keeps its own
    std::size_t offered = 0;     // where the engine offered it (for a separator: meaningless)
};

// The entries to show, in the engine's order, with separators only between
// groups of kept entries. `offered` is numbered by position.
std::vector<ContextMenuEntry> plan_context_menu(const std::vector<ContextMenuEntry>& offered);

}  // namespace nimbel::platform::gtk
