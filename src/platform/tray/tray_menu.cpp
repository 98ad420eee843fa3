#include "src/platform/tray/tray_menu.h"

#include <gtk/gtk.h>

#include "src/platform/gtk/gobject_ptr.h"

namespace nimbel::platform {
namespace {

using HandlerSlot = std::shared_ptr<MenuEventHandler>;

using WidgetRef = gtk::GObjectPtr<GtkWidget>;
using gtk::retain_sink;

// Widgets need an open display, so each factory asks here first and returns an error instead of
// calling GTK without one.
Status check_display() {
    if (gdk_display_get_default() == nullptr) return Status::fail("no display is open");
    return Status::ok();
}

// What both kinds of item share: the widget, the id and the way to the
// handler of the menu the item was put into.
class GtkMenuEntry {
public:
    GtkMenuEntry(std::string id, WidgetRef widget) : id_(std::move(id)), widget_(std::move(widget)) {
        // The signal carries a bare `this`, so the object must stay at one address for as long as
        // it is connected. Hence the deleted copies below and the disconnect in the destructor.
        activate_handler_ = g_signal_connect(widget_.get(), "activate", G_CALLBACK(on_activate), this);
    }
    virtual ~GtkMenuEntry() {
        // Destroying the widget elsewhere already dropped the handler.
        if (g_signal_handler_is_connected(widget_.get(), activate_handler_))
            g_signal_handler_disconnect(widget_.get(), activate_handler_);
    }
    GtkMenuEntry(const GtkMenuEntry&) = delete;
    GtkMenuEntry& operator=(const GtkMenuEntry&) = delete;

    GtkWidget* widget() const noexcept { return widget_.get(); }
    const std::string& entry_id() const noexcept { return id_; }
    // Kept weakly: with a strong reference, a handler that captures an item would close a circle
    // of item, slot and handler that never frees itself.
    void attach(const HandlerSlot& slot) { slot_ = slot; }

protected:
    // Runs before the event goes to the handler; true drops the event.
    virtual bool before_dispatch() { return false; }

    void dispatch() {
        if (before_dispatch()) return;
        // The local strong reference keeps the slot alive during the call, even if the menu object
        // goes away meanwhile. A null slot means no living menu and an empty function means no
        // handler was set; either way the click is dropped.
        const HandlerSlot slot = slot_.lock();
        if (slot && *slot) (*slot)(id_);
    }

private:
    static void on_activate(GtkMenuItem*, gpointer self) noexcept {
        try {
            static_cast<GtkMenuEntry*>(self)->dispatch();
        } catch (...) {
            // Nothing may cross back into GTK.
        }
    }

    std::string id_;
    // Held by a reference of its own, so the destructor can still ask about the signal handler
    // after the widget was destroyed along with its menu.
    WidgetRef widget_;
    gulong activate_handler_ = 0;
    std::weak_ptr<MenuEventHandler> slot_;
};

class PlainItem final : public MenuItem, public GtkMenuEntry {
public:
    using GtkMenuEntry::GtkMenuEntry;
};

class CheckItem final : public CheckMenuItem, public GtkMenuEntry {
public:
    CheckItem(std::string id, WidgetRef widget, bool checked) : GtkMenuEntry(std::move(id), std::move(widget)) {
        // The base class has connected "activate" by now, so marking an initially checked item
        // already emits it; `applying_` is set during that emission and the event is dropped.
        apply(checked);
    }

    Status set_checked(bool checked) override {
        apply(checked);
        return Status::ok();
    }

private:
    // GtkCheckMenuItem flips its own mark before "activate" reaches us, and
    // setting the mark emits "activate" again. Put the mark back to what was
    // last set, and keep programmatic changes away from the handler.
    bool before_dispatch() override {
        // Say the stored mark is off. A click makes GTK turn it on and emit "activate";
        // apply(false) turns it off again, which emits a nested "activate" that ends here because
        // `applying_` is true. The outer call then returns false, and the handler hears of the
        // click once.
        if (applying_) return true;
        apply(checked_);
        return false;
    }

    void apply(bool checked) {
        // Stored first, so the value holds even when the widget already agrees and the early
        // return follows. The flag needs to span only the one GTK call, since the signal is
        // delivered inside it.
        checked_ = checked;
        auto* item = GTK_CHECK_MENU_ITEM(widget());
        if (gtk_check_menu_item_get_active(item) == static_cast<gboolean>(checked)) return;
        applying_ = true;
        gtk_check_menu_item_set_active(item, checked ? TRUE : FALSE);
        applying_ = false;
    }

    bool checked_ = false;
    bool applying_ = false;
};

class GtkTrayMenu final : public Menu {
public:
    GtkTrayMenu(WidgetRef menu, std::vector<std::shared_ptr<MenuItem>> items)
        : menu_(std::move(menu)), items_(std::move(items)), slot_(std::make_shared<MenuEventHandler>()) {
        // The slot exists from the start, though its function is empty: set_event_handler replaces
        // the function inside it, so items attached here follow every later change. The reference
        // cast would throw for a foreign item, which create_menu refuses beforehand.
        for (const auto& item : items_) dynamic_cast<GtkMenuEntry&>(*item).attach(slot_);
    }

    void set_event_handler(MenuEventHandler handler) override { *slot_ = std::move(handler); }
    GtkMenu* widget() const noexcept { return GTK_MENU(menu_.get()); }

private:
    WidgetRef menu_;
    std::vector<std::shared_ptr<MenuItem>> items_;
    HandlerSlot slot_;
};

}  // namespace

Result<std::shared_ptr<MenuItem>> create_menu_item(const std::string& id, const std::string& label) {
    if (Status display = check_display(); !display) return Result<std::shared_ptr<MenuItem>>::fail(display.error());
    WidgetRef widget = retain_sink(gtk_menu_item_new_with_label(label.c_str()));
    if (!widget) return Result<std::shared_ptr<MenuItem>>::fail("the toolkit could not make a menu item");
    return Result<std::shared_ptr<MenuItem>>::ok(std::make_shared<PlainItem>(id, std::move(widget)));
}

Result<std::shared_ptr<CheckMenuItem>> create_check_menu_item(const std::string& id, const std::string& label,
                                                              bool checked) {
    if (Status display = check_display(); !display)
        return Result<std::shared_ptr<CheckMenuItem>>::fail(display.error());
    WidgetRef widget = retain_sink(gtk_check_menu_item_new_with_label(label.c_str()));
    if (!widget) return Result<std::shared_ptr<CheckMenuItem>>::fail("the toolkit could not make a check menu item");
    return Result<std::shared_ptr<CheckMenuItem>>::ok(std::make_shared<CheckItem>(id, std::move(widget), checked));
}

Result<std::shared_ptr<Menu>> create_menu(const std::vector<std::shared_ptr<MenuItem>>& items) {
    using MenuResult = Result<std::shared_ptr<Menu>>;
    if (Status display = check_display(); !display) return MenuResult::fail(display.error());
    // All items are checked before the first is appended, so a refused list leaves every widget
    // without a new parent.
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A null pointer or another implementation of MenuItem gives null here, so both are
        // refused.
        const auto* entry = dynamic_cast<const GtkMenuEntry*>(items[i].get());
        if (entry == nullptr)
            return MenuResult::fail("item " + std::to_string(i + 1) + " was not made by the menu facility");
        if (gtk_widget_get_parent(entry->widget()) != nullptr)
            return MenuResult::fail("item \"" + entry->entry_id() + "\" already belongs to a menu");
        // The parent test cannot see a repeated item, as nothing has been appended yet. For the
        // list a, b, a, the round with i = 2 finds items[0] equal and fails.
        for (std::size_t j = 0; j < i; ++j) {
            if (items[j] == items[i])
                return MenuResult::fail("item \"" + entry->entry_id() + "\" is listed twice");
        }
    }
    WidgetRef menu = retain_sink(gtk_menu_new());
    if (!menu) return MenuResult::fail("the toolkit could not make a menu");
    for (const auto& item : items) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), dynamic_cast<GtkMenuEntry&>(*item).widget());
    }
    gtk_widget_show_all(menu.get());
    return MenuResult::ok(std::make_shared<GtkTrayMenu>(std::move(menu), items));
}

// The result is borrowed: no reference is added for the caller, so it relies on the one `menu`
// holds.
GtkMenu* gtk_menu_of(const Menu& menu) {
    const auto* gtk = dynamic_cast<const GtkTrayMenu*>(&menu);
    return gtk != nullptr ? gtk->widget() : nullptr;
}

}  // namespace nimbel::platform
