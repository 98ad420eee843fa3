#pragma once

// The tray menu's items activate the application's actions: "open" brings
// the main window up, "autostart" switches start-at-login, "quit" ends the
// application (whose exit clean-up stops the local server). The bodies of
// the first two are here; the application's quit is its own. Runs on the
// GUI thread.

#include <memory>
#include <string>

#include "src/platform/application.h"
#include "src/platform/services.h"
#include "src/platform/tray/tray_menu.h"

namespace nimbel::tray {

// The parts of the application the menu acts on.
class TrayMenuHost {
public:
    virtual ~TrayMenuHost() = default;
    // The window with this label, or null.
    virtual std::shared_ptr<platform::Window> find_window(const std::string& label) = 0;
    virtual platform::Autostart& autostart() = 0;
    virtual void activate_action(const std::string& name) = 0;
};

inline constexpr const char* open_item_id = "open";
inline constexpr const char* autostart_item_id = "toggle_autostart";
inline constexpr const char* quit_item_id = "quit";

// The application's actions the items activate.
inline constexpr const char* open_action = "open";
inline constexpr const char* autostart_action = "autostart";
inline constexpr const char* quit_action = "quit";

class TrayMenuHandler {
public:
    // `autostart_item` is the check item whose mark follows start-at-login.
    TrayMenuHandler(TrayMenuHost& host, std::shared_ptr<platform::CheckMenuItem> autostart_item);

    // Activates the action of the item with exactly this id; other ids are
    // ignored.
    void handle(const std::string& item_id);

    // The "open" action: shows and focuses the main window.
    void open_main_window();
    // The "autostart" action: switches start-at-login; returns whether it is
    // on now (a failed query counts as off).
    bool toggle_autostart();

private:

    TrayMenuHost& host_;
    std::shared_ptr<platform::CheckMenuItem> autostart_item_;
};

}  // namespace nimbel::tray
