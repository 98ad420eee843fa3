#pragma once

// The tray's menu facility: plain and check items with ids, put together into
// one menu, and a handler told the id of every item the user chooses. GUI
// thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/common/result.h"

typedef struct _GtkMenu GtkMenu;

namespace nimbel::platform {

// Called with the id of the chosen item.
using MenuEventHandler = std::function<void(const std::string& item_id)>;

class MenuItem {
public:
    virtual ~MenuItem() = default;
};

// An item with a check mark. Choosing it does not change the mark by itself:
// the mark shows only what set_checked last set.
class CheckMenuItem : public MenuItem {
public:
    virtual Status set_checked(bool checked) = 0;
};

class Menu {
public:
    virtual ~Menu() = default;
    // Replaces the handler for clicks on any of the menu's items.
    virtual void set_event_handler(MenuEventHandler handler) = 0;
};

// Fail when the toolkit has no display to make widgets for.
Result<std::shared_ptr<MenuItem>> create_menu_item(const std::string& id, const std::string& label);
Result<std::shared_ptr<CheckMenuItem>> create_check_menu_item(const std::string& id, const std::string& label,
                                                              bool checked);

// A menu of `items` in the given order, without separators. Every item must
// come from the functions above and belong to no other menu.
Result<std::shared_ptr<Menu>> create_menu(const std::vector<std::shared_ptr<MenuItem>>& items);

// The menu's widget, for the tray icon; null for a menu that create_menu did
// not make.
GtkMenu* gtk_menu_of(const Menu& menu);

}  // namespace nimbel::platform
