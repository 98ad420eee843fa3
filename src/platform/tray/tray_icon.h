#pragma once

// The tray facility: one status-notifier icon with a menu, shown through
// libayatana-appindicator3 (or libappindicator3), which is loaded at run time.
// Built and closed on the GUI thread; its picture can be changed from any
// thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "src/common/result.h"
#include "src/platform/tray/tray_menu.h"

namespace nimbel::platform {

// Whether a tray would show the shell's icon now: a status-notifier host
// owns org.kde.StatusNotifierWatcher on the session bus, or (on X11) a system
// tray manager owns the XEmbed tray selection of the default screen, where
// the indicator library falls back to. GUI thread; asks the bus and the X
// server each time, so a panel that came or went is seen.
bool tray_host_present();

// Hands work from any thread to the GUI thread (the thread running the
// default GLib main context) and waits for it to be done, without waiting
// forever once the application is going away.
class GuiThreadCall {
public:
    // The calling thread is taken as the GUI thread.
    GuiThreadCall();
    ~GuiThreadCall();
    GuiThreadCall(const GuiThreadCall&) = delete;
    GuiThreadCall& operator=(const GuiThreadCall&) = delete;

    // Runs `work` on the GUI thread and returns true once it has run. Called
    // on the GUI thread it runs at once. From another thread it is queued on
    // the default main context and the caller waits until it has run, the
    // call was closed, or `limit` has passed (then false; work still queued
    // runs later unless the call was closed by then). `work` must own what it
    // uses. Exceptions thrown by `work` are swallowed.
    bool run(std::function<void()> work, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // From now on nothing runs: queued work is dropped and every waiter
    // returns false at once. Any thread; idempotent.
    void close();
    bool is_closed() const;

    bool on_gui_thread() const noexcept { return std::this_thread::get_id() == gui_thread_; }

    struct Shared;  // the state queued work shares with its callers

private:
    std::shared_ptr<Shared> shared_;
    std::thread::id gui_thread_;
};

struct TrayIconSettings {
    // The first picture, a PNG written as it is.
    std::span<const std::uint8_t> icon_png;
    std::shared_ptr<Menu> menu;     // from create_menu
    MenuEventHandler on_menu_event; // clicks on the menu's items
    // The item's id is made from it (tray_item_id), the same at every start,
    // so that a tray host remembers the item.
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

    // Shows the PNG `png`: its bytes are the file, and must stay valid until
    // this returns. From another thread the change is carried to the GUI
    // thread and this returns once it has been applied, or with an error when
    // the icon was closed meanwhile or the GUI thread did not get to it within
    // a few seconds. The same picture shown again reuses its file.
    Status set_icon_png(std::span<const std::uint8_t> png);

    // Takes the icon out of the tray, removes its picture files and ends every
    // wait in set_icon_png; later changes fail. GUI thread; idempotent.
    void close();

    const std::string& id() const noexcept;
    // How often the item was registered again because the tray host did not
    // list it. GUI thread.
    int repeated_registrations() const noexcept;
    struct Core;  // the GUI-thread state

private:
    explicit TrayIcon(std::shared_ptr<Core> core);

    std::shared_ptr<Core> core_;
    GuiThreadCall gui_;
};

}  // namespace nimbel::platform
