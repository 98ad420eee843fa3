/*
 * Maps a chosen menu item's id to its action: showing the main window, switching autostart or
 * exiting through the host. The host is held by reference and must outlive the handler.
 */
#include "src/tray/tray_menu_handler.h"

#include "src/common/fd_io.h"

namespace nimbel::tray {
namespace {

// A failed query counts as "not enabled".
bool autostart_enabled(const platform::Autostart& autostart) {
    const Result<bool> enabled = autostart.is_enabled();
    return enabled && enabled.value();
}

}  // namespace

TrayMenuHandler::TrayMenuHandler(TrayMenuHost& host, std::shared_ptr<platform::CheckMenuItem> autostart_item)
    : host_(host), autostart_item_(std::move(autostart_item)) {}

void TrayMenuHandler::handle(const std::string& item_id) {
    if (item_id == open_item_id) {
        open_main_window();
    } else if (item_id == autostart_item_id) {
        toggle_autostart();
    } else if (item_id == quit_item_id) {
        quit();
    }
}

void TrayMenuHandler::open_main_window() {
    const std::shared_ptr<platform::Window> window = host_.find_window("main");
    if (!window) return;
    (void)window->show();
    (void)window->set_focus();
}

void TrayMenuHandler::toggle_autostart() {
    platform::Autostart& autostart = host_.autostart();
    // The current state is queried at each click, not taken from the check mark; a failed query
    // therefore leads to enabling.
    const Status changed = autostart_enabled(autostart) ? autostart.disable() : autostart.enable();
    if (!changed) {
        write_stderr_line("[tray] failed to toggle autostart: " + changed.error() + "\n");
        return;
    }
    // Queried again after the change, so the mark shows the state actually reported.
    if (autostart_item_) (void)autostart_item_->set_checked(autostart_enabled(autostart));
}

void TrayMenuHandler::quit() { host_.exit(0); }

}  // namespace nimbel::tray
