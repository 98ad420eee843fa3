#include "src/platform/tray/tray_icon.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>

#include "src/platform/gtk/gobject_ptr.h"
#include "src/platform/tray/appindicator_library.h"
#include "src/platform/tray/icon_file_cache.h"
#include "src/platform/tray/tray_menu_gtk.h"

namespace nimbel::platform {
namespace {

using IndicatorRef = gtk::GObjectPtr<appindicator::Indicator>;

// Closed indicators are hidden (status passive) but never disposed: the
// indicator library still has asynchronous D-Bus work in flight for an object
// that was just disposed and trips over it, which can break the next
// indicator of the process. They are kept here until the process ends.
void retire(IndicatorRef indicator) {
    static auto* retired = new std::vector<IndicatorRef>();
    retired->push_back(std::move(indicator));
}

// "nimbel-tray-<pid>"; later icons of the same process get "-2", "-3"...
// since a closed one stays exported under its id.
std::string generated_id() {
    static int built = 0;
    std::string id = "nimbel-tray-" + std::to_string(::getpid());
    if (++built > 1) id += "-" + std::to_string(built);
    return id;
}

// The indicator library asks for the shared session-bus connection
// asynchronously; while that connection is still being opened it can end up
// making its tray-host proxy without a connection, and the icon then never
// registers. Opening the shared connection first, and holding it, avoids
// that. Nothing when there is no session bus (the library then falls back to
// an XEmbed icon).
gtk::GObjectPtr<GDBusConnection> connect_session_bus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    const gtk::GErrorPtr ignored(error);
    // GLib's shared connection raises SIGTERM in its own process when the
    // bus goes away; a shell that lost its session bus keeps running (its
    // alerts are silently lost) until the user quits.
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return gtk::adopt(bus);
}

}  // namespace

struct TrayIcon::Core {
    appindicator::Api api;
    gtk::GObjectPtr<GDBusConnection> session_bus;
    std::shared_ptr<Menu> menu;
    std::unique_ptr<IconFileCache> icons;
    IndicatorRef indicator;  // declared last: let go of first
    bool closed = false;

    Status apply(const RgbaImage& image) {
        if (closed) return Status::fail("the tray icon is closed");
        auto entry = icons->file_for(image);
        if (!entry) return Status::fail(entry.error());
        api.set_icon_full(indicator.get(), entry.value().icon_name.c_str(), nullptr);
        return Status::ok();
    }

    void close() {
        if (closed) return;
        closed = true;
        if (menu) menu->set_event_handler(nullptr);
        if (indicator) {
            api.set_status(indicator.get(), appindicator::status_passive);
            retire(std::move(indicator));
        }
        menu.reset();
        icons->remove();
    }
};

Result<std::shared_ptr<TrayIcon>> TrayIcon::build(TrayIconSettings settings) {
    using IconResult = Result<std::shared_ptr<TrayIcon>>;

    GtkMenu* gtk_menu = settings.menu ? gtk_menu_of(*settings.menu) : nullptr;
    if (gtk_menu == nullptr) return IconResult::fail("the menu was not made by the menu facility");

    auto api = appindicator::load(settings.libraries.empty() ? appindicator::default_library_names()
                                                             : settings.libraries);
    if (!api) return IconResult::fail(api.error());

    auto icons = IconFileCache::create();
    if (!icons) return IconResult::fail(icons.error());
    auto first = icons.value()->file_for(settings.icon);
    if (!first) return IconResult::fail(first.error());

    std::string id = settings.id.empty() ? generated_id() : settings.id;
    const std::filesystem::path directory = icons.value()->directory();

    auto core = std::make_shared<Core>();
    core->api = api.value();
    core->icons = std::move(icons).value();
    core->session_bus = connect_session_bus();
    core->indicator.reset(core->api.new_with_path(id.c_str(), first.value().icon_name.c_str(),
                                                  appindicator::category_application_status,
                                                  directory.c_str()));
    if (!core->indicator) return IconResult::fail(core->api.library + " could not make an indicator");

    core->api.set_menu(core->indicator.get(), gtk_menu);
    core->api.set_status(core->indicator.get(), appindicator::status_active);
    settings.menu->set_event_handler(std::move(settings.on_menu_event));
    core->menu = std::move(settings.menu);

    std::string library = core->api.library;
    return IconResult::ok(std::shared_ptr<TrayIcon>(
        new TrayIcon(std::move(core), std::move(id), directory, std::move(library))));
}

TrayIcon::TrayIcon(std::shared_ptr<Core> core, std::string id, std::filesystem::path icon_directory,
                   std::string library)
    : core_(std::move(core)), id_(std::move(id)), icon_directory_(std::move(icon_directory)),
      library_(std::move(library)) {}

TrayIcon::~TrayIcon() {
    if (gui_.on_gui_thread()) {
        close();
        return;
    }
    // Let go of the GTK objects on the GUI thread: the queued work is dropped
    // there without running, and takes the last reference to the core with it.
    (void)gui_.run([core = std::move(core_)] {}, std::chrono::milliseconds(0));
}

Status TrayIcon::set_icon(const RgbaImage& image) {
    if (gui_.on_gui_thread()) return core_->apply(image);

    auto outcome = std::make_shared<Status>(Status::fail("the tray icon is closed"));
    const bool ran = gui_.run([core = core_, image, outcome] { *outcome = core->apply(image); });
    if (!ran) return Status::fail(gui_.is_closed() ? "the tray icon is closed" : "the GUI thread did not respond");
    return *outcome;
}

void TrayIcon::close() {
    gui_.close();
    core_->close();
}

}  // namespace nimbel::platform
