#pragma once

// The tray facility: one status-notifier icon with a menu, shown through
// libayatana-appindicator3 (or libappindicator3), which is loaded at run time.
// Built and closed on the GUI thread; its picture can be changed from any
// thread.

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/common/result.h"
#include "src/common/rgba_image.h"
#include "src/platform/tray/gui_thread_call.h"
#include "src/platform/tray/tray_menu.h"

namespace nimbel::platform {

struct TrayIconSettings {
    RgbaImage icon;                 // the first picture
    // The first picture as a PNG, written as it is; when set, `icon` is not used.
    std::span<const std::uint8_t> icon_png;
    std::shared_ptr<Menu> menu;     // from create_menu
    MenuEventHandler on_menu_event; // clicks on the menu's items
    // The indicator shows the menu on every click, left or right; there is no
    // other behaviour to choose.
    bool menu_on_left_click = true;
    // The item's id. Empty: made from `application_id` (tray_item_id), the
    // same at every start, so that a tray host remembers the item.
    std::string id;
    std::string application_id;
    // While a tray host owns org.kde.StatusNotifierWatcher and does not list
    // the item as registered this long after the host appeared (or after the
    // last try), the item is registered with it again, a few times at most
    // per host: the indicator library now and then loses its first
    // registration, and a host may drop one.
    std::chrono::milliseconds registration_grace = std::chrono::seconds(5);
};

class TrayIcon {
public:
    // Loads the indicator library, writes the first picture and puts the icon
    // in the tray (status active, no title, no tooltip). GUI thread.
    static Result<std::shared_ptr<TrayIcon>> build(TrayIconSettings settings);

    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Shows `image`. From another thread the change is carried to the GUI
    // thread and this returns once it has been applied, or with an error when
    // the icon was closed meanwhile or the GUI thread did not get to it within
    // a few seconds. The same picture shown again reuses its file.
    Status set_icon(const RgbaImage& image);
    // The same for a picture that is a PNG already: its bytes are the file.
    // They must stay valid until this returns.
    Status set_icon_png(std::span<const std::uint8_t> png);

    // Takes the icon out of the tray, removes its picture files and ends every
    // wait in set_icon; later changes fail. GUI thread; idempotent.
    void close();

    const std::string& id() const noexcept { return id_; }
    // Where the picture files are (gone after close).
    const std::filesystem::path& icon_directory() const noexcept { return icon_directory_; }
    // How often the item was registered again because the tray host did not
    // list it. GUI thread.
    int repeated_registrations() const noexcept;
    struct Core;  // the GUI-thread state

private:
    TrayIcon(std::shared_ptr<Core> core, std::string id, std::filesystem::path icon_directory);

    std::shared_ptr<Core> core_;
    std::string id_;
    std::filesystem::path icon_directory_;
    GuiThreadCall gui_;
};

}  // namespace nimbel::platform
