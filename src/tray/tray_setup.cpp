#include "src/tray/tray_setup.h"

#include <memory>
#include <mutex>
#include <utility>

#include "resources/embedded.h"
#include "src/common/startup_error.h"
#include "src/platform/media/png_decoder.h"
#include "src/platform/tray/tray_icon.h"
#include "src/platform/tray/tray_menu.h"
#include "src/tray/alert_sound.h"
#include "src/tray/tray_menu_handler.h"

namespace nimbel::tray {
namespace {

// The menu handler's view of the running application, and the handler,
// kept alive together by the menu.
class ApplicationMenuHost final : public TrayMenuHost {
public:
    ApplicationMenuHost(platform::Application& app, platform::Autostart& autostart,
                        std::shared_ptr<platform::CheckMenuItem> autostart_item)
        : handler(*this, std::move(autostart_item)), app_(app), autostart_(autostart) {}

    std::shared_ptr<platform::Window> find_window(const std::string& label) override {
        return app_.get_window(label);
    }
    platform::Autostart& autostart() override { return autostart_; }
    void activate_action(const std::string& name) override { app_.activate_action(name); }

    TrayMenuHandler handler;

private:
    platform::Application& app_;
    platform::Autostart& autostart_;
};

// The tray icon's picture as the poller and the restart supervision ask for
// it. Only a change is handed to the icon, as the embedded PNG's bytes: an
// answer that leaves the picture as it is costs nothing.
class TrayPictureSwitch {
public:
    explicit TrayPictureSwitch(std::shared_ptr<platform::TrayIcon> icon) : icon_(std::move(icon)) {}

    // Any thread; may block until the GUI thread applied the change.
    void show(TrayPicture picture) {
        {
            std::lock_guard lock(mutex_);
            if (shown_ == picture) return;
            shown_ = picture;
        }
        // Embedded PNGs, checked at start: their bytes are the files.
        if (!icon_->set_icon_png(picture == TrayPicture::problem ? resources::tray_icon_error_png()
                                                                 : resources::tray_icon_png())) {
            // Not shown: the next request tries again.
            std::lock_guard lock(mutex_);
            if (shown_ == picture) shown_.reset();
        }
    }

private:
    std::shared_ptr<platform::TrayIcon> icon_;
    std::mutex mutex_;
    std::optional<TrayPicture> shown_ = TrayPicture::normal;  // the icon is built with it
};

// What a step made; its failure ends start-up as `failure`.
template <class T>
T take(Result<T> made, const char* failure) {
    if (!made) throw StartupError(failure, made.error());
    return std::move(made).value();
}

}  // namespace

TrayControls setup(platform::Application& app, TrayParts parts, TraySetupOptions options) {
    // Decoded here only to know they can be; shown as the PNGs they are.
    (void)take(platform::decode_png(resources::tray_icon_png()), "failed to decode icon.png");
    (void)take(platform::decode_png(resources::tray_icon_error_png()), "failed to decode icon-error.png");

    auto open_item = take(platform::create_menu_item(open_item_id, "Открыть окно"), "failed to create tray menu item");
    const Result<bool> autostart_enabled = parts.autostart.is_enabled();
    const bool checked = autostart_enabled && autostart_enabled.value();
    auto autostart_item = take(
        platform::create_check_menu_item(autostart_item_id, "Запускать при входе в систему", checked),
        "failed to create autostart menu item");
    auto quit_item = take(platform::create_menu_item(quit_item_id, "Выход"), "failed to create tray menu item");
    auto menu = take(platform::create_menu({open_item, autostart_item, quit_item}), "failed to build tray menu");

    auto host = std::make_shared<ApplicationMenuHost>(app, parts.autostart, autostart_item);
    // The application's actions the items stand for (its quit is its own),
    // the desktop's to activate as well.
    app.add_action(open_action, [host] { host->handler.open_main_window(); });
    app.add_action(
        autostart_action,
        [&app, host] { app.set_action_state(autostart_action, host->handler.toggle_autostart()); }, checked);
    platform::TrayIconSettings settings;
    settings.icon_png = resources::tray_icon_png();
    settings.menu = std::move(menu);
    settings.on_menu_event = [host](const std::string& item_id) { host->handler.handle(item_id); };
    settings.application_id = parts.application_id;
    std::shared_ptr<platform::TrayIcon> icon = take(platform::TrayIcon::build(std::move(settings)),
                                                    "failed to build tray icon");
    // At exit: take the icon down, remove its picture files and let a poller
    // still waiting for a picture change go.
    app.at_exit([icon] { icon->close(); });

    if (!parts.server)
        throw StartupError("failed to start the tray status poller", "no local server controller is registered");

    const auto pictures = std::make_shared<TrayPictureSwitch>(icon);
    TrayControls controls;
    controls.show_problem_picture = [pictures] { pictures->show(TrayPicture::problem); };

    PollerState state;
    state.stop = std::move(parts.server);
    state.follow_endpoint = parts.follow_endpoint;
    state.marker_dir = parts.data_dir / "release-notified";
    state.port = parts.port;

    platform::Notifier& notifier = parts.notifier;
    PollerHooks hooks;
    hooks.fetch = fetch_status;
    hooks.set_icon = [pictures](TrayPicture picture) { pictures->show(picture); };
    hooks.notify = [&notifier](const std::string& title, const std::string& body) { notifier.show(title, body); };
    hooks.open_sound = open_alert_sound;

    if (options.start_poller)
        options.start_poller(std::move(state), std::move(hooks));
    else
        start_status_poller(std::move(state), std::move(hooks));
    return controls;
}

}  // namespace nimbel::tray
