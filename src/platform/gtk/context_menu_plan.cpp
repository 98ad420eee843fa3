/*
 * Filters the offered menu in one pass: entries that have a label of the shell's own and spelling
 * suggestions are copied out, the rest skipped. Separators are not copied but remembered, and one
 * is written just before the next kept entry.
 */
#include "src/platform/gtk/context_menu_plan.h"

namespace nimbel::platform::gtk {
namespace {

using Kind = ContextMenuEntry::Kind;

const char* own_label(Kind kind) {
    switch (kind) {
        case Kind::cut: return "Вырезать";
        case Kind::copy: return "Копировать";
        case Kind::paste: return "Вставить";
        case Kind::select_all: return "Выделить всё";
        case Kind::copy_link_address: return "Копировать адрес ссылки";
        case Kind::reload: return "Обновить";
        case Kind::spelling_suggestion:
        case Kind::separator:
        case Kind::other: break;
    }
    return nullptr;
}

}  // namespace

std::vector<ContextMenuEntry> plan_context_menu(const std::vector<ContextMenuEntry>& offered) {
    std::vector<ContextMenuEntry> kept;
    bool separate = false;  // a separator was offered since the last kept entry
    for (std::size_t at = 0; at < offered.size(); ++at) {
        const ContextMenuEntry& entry = offered[at];
        if (entry.kind == Kind::separator) {
            separate = true;
            continue;
        }
        // The index into `offered` ties a kept entry to its original, since positions shift once
        // others are dropped.
        ContextMenuEntry out{entry.kind, {}, at};
        if (entry.kind == Kind::spelling_suggestion) {
            // keeps the engine's own entry and its word
        } else if (const char* label = own_label(entry.kind)) {
            out.label = label;
        } else {
            continue;
        }
        // Waiting until an entry is kept leaves no separator first, last or doubled: cut,
        // separator, other, separator, reload gives cut, separator, reload.
        if (separate && !kept.empty()) kept.push_back(ContextMenuEntry{Kind::separator, {}, at});
        separate = false;
        kept.push_back(std::move(out));
    }
    return kept;
}

}  // namespace nimbel::platform::gtk
