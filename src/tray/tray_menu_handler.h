#pragma once

// What choosing an item of the tray menu does: "open" brings the main window
// up, "toggle_autostart" switches start-at-login, "quit" ends the
// application (whose exit clean-up stops the local server). Runs on the GUI
// thread.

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
    virtual void exit(int code) = 0;
};

inline constexpr const char* open_item_id = "open";
inline constexpr const char* autostart_item_id = "toggle_autostart";
inline constexpr const char* quit_item_id = "quit";

class TrayMenuHandler {
public:
    // `autostart_item` is the check item whose mark follows start-at-login.
    TrayMenuHandler(TrayMenuHost& host, std::shared_ptr<platform::CheckMenuItem> autostart_item);

    // Acts on the item with exactly this id; other ids are ignored.
    void handle(const std::string& item_id);

private:
    void open_main_window();
    void toggle_autostart();
    void quit();

    TrayMenuHost& host_;
    std::shared_ptr<platform::CheckMenuItem> autostart_item_;
};

}  // namespace nimbel::tray
