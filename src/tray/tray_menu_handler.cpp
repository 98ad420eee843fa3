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
        host_.activate_action(open_action);
    } else if (item_id == autostart_item_id) {
        host_.activate_action(autostart_action);
    } else if (item_id == quit_item_id) {
        host_.activate_action(quit_action);
    }
}

void TrayMenuHandler::open_main_window() {
    const std::shared_ptr<platform::Window> window = host_.find_window("main");
    if (!window) return;
    (void)window->show();
    (void)window->set_focus();
}

bool TrayMenuHandler::toggle_autostart() {
    platform::Autostart& autostart = host_.autostart();
    const bool was_enabled = autostart_enabled(autostart);
    const Status changed = was_enabled ? autostart.disable() : autostart.enable();
    if (!changed) {
        write_stderr_line("[tray] failed to toggle autostart: " + changed.error() + "\n");
        return was_enabled;
    }
    const bool enabled = autostart_enabled(autostart);
    if (autostart_item_) (void)autostart_item_->set_checked(enabled);
    return enabled;
}

}  // namespace nimbel::tray
