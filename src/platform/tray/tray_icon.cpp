#include "src/platform/tray/tray_icon.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macro, which would hide the shell's Status.
#undef Status
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "src/platform/gtk/gobject_ptr.h"
#include "src/platform/tray/icon_file_cache.h"
#include "src/platform/tray/tray_item_naming.h"

namespace nimbel::platform {

struct GuiThreadCall::Shared {
    std::mutex lock;
    std::condition_variable changed;
    bool closed = false;
};

namespace {

// Work queued for the GUI thread, and whether it has run.
struct Pending {
    std::shared_ptr<GuiThreadCall::Shared> shared;
    std::function<void()> work;
    bool done = false;  // guarded by shared->lock
};

gboolean run_pending(gpointer data) noexcept {
    Pending& pending = **static_cast<std::shared_ptr<Pending>*>(data);
    // Whatever the work holds is let go here, on the GUI thread.
    std::function<void()> work = std::move(pending.work);
    pending.work = nullptr;
    {
        std::lock_guard lock(pending.shared->lock);
        if (pending.shared->closed) return G_SOURCE_REMOVE;
    }
    try {
        work();
    } catch (...) {
    }
    {
        std::lock_guard lock(pending.shared->lock);
        pending.done = true;
    }
    pending.shared->changed.notify_all();
    return G_SOURCE_REMOVE;
}

void delete_pending(gpointer data) noexcept { delete static_cast<std::shared_ptr<Pending>*>(data); }

using IndicatorRef = gtk::GObjectPtr<AppIndicator>;

// Closed indicators are hidden (status passive) but never disposed while
// their bus lives: the indicator library still has asynchronous D-Bus work in
// flight for an object that was just disposed and trips over it, which can
// break the next indicator of the process. They are kept here until the
// process ends.
void retire(IndicatorRef indicator) {
    static auto* retired = new std::vector<IndicatorRef>();
    retired->push_back(std::move(indicator));
}

// How many icons this process has built.
int next_generated_serial() {
    static int built = 0;
    return ++built;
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
    // bus goes away; the application ends in order on its own then, with a
    // line that says why.
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return gtk::adopt(bus);
}

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr gint bus_timeout_ms = 2000;

bool watcher_on_session_bus() {
    const gtk::GObjectPtr<GDBusConnection> bus = connect_session_bus();
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        bus_timeout_ms, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

bool xembed_tray_manager() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
    const Atom atom = XInternAtom(xdisplay, selection.c_str(), False);
    return XGetSelectionOwner(xdisplay, atom) != None;
#else
    return false;
#endif
}

// A GLib callback's hold on the core: it may outlive it.
using WeakCore = std::weak_ptr<TrayIcon::Core>;
void drop_weak_core(gpointer data, GClosure* = nullptr) { delete static_cast<WeakCore*>(data); }

constexpr int max_registrations_per_host = 3;

}  // namespace

struct TrayIcon::Core {
    gtk::GObjectPtr<GDBusConnection> session_bus;
    std::shared_ptr<Menu> menu;
    std::unique_ptr<IconFileCache> icons;
    IndicatorRef indicator;  // declared last of the indicator's parts: let go of first
    bool closed = false;

    // What making the indicator needs.
    GtkMenu* gtk_menu = nullptr;  // owned by `menu`
    std::string id;
    std::string icon_name;

    // The registration watchdog, all on the GUI thread.
    std::weak_ptr<Core> self;
    std::chrono::milliseconds grace{0};
    guint name_watch = 0;
    guint timer = 0;
    bool host_present = false;
    bool registered = false;
    bool query_pending = false;
    bool given_up = false;  // registered again as often as it may be for this host
    gint64 waiting_since = 0;  // monotonic microseconds
    int registrations_for_host = 0;
    int repeated_registrations = 0;

    // The session bus going away, on the GUI thread.
    gulong closed_handler = 0;
    bool bus_lost = false;

    ~Core() { forget_bus(); }

    Status apply_png(std::span<const std::uint8_t> png) {
        if (closed) return Status::fail("the tray icon is closed");
        const Result<IconFileCache::Entry> entry = icons->file_for_png(png);
        if (!entry) return Status::fail(entry.error());
        icon_name = entry.value().icon_name;
        // Without a bus the picture is kept for the indicator made when it
        // comes back.
        if (indicator) app_indicator_set_icon_full(indicator.get(), icon_name.c_str(), nullptr);
        return Status::ok();
    }

    bool make_indicator() {
        indicator.reset(app_indicator_new_with_path(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                          icons->directory().c_str()));
        if (!indicator) return false;
        app_indicator_set_menu(indicator.get(), gtk_menu);
        app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
        return true;
    }

    // The session bus: its end is noticed, and the tray host is watched on it.
    void use_bus(gtk::GObjectPtr<GDBusConnection> bus) {
        session_bus = std::move(bus);
        if (!session_bus) return;
        closed_handler = g_signal_connect_data(
            session_bus.get(), "closed",
            G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                if (auto core = static_cast<WeakCore*>(data)->lock()) core->bus_closed();
            }),
            new WeakCore(self), drop_weak_core, GConnectFlags(0));
        start_watchdog();
    }

    void forget_bus() {
        stop_watchdog();
        if (closed_handler != 0 && session_bus) g_signal_handler_disconnect(session_bus.get(), closed_handler);
        closed_handler = 0;
        session_bus.reset();
    }

    // The bus went away, and the session with it: the application ends
    // (its own bus service says so); the watchdog has nothing left to ask.
    void bus_closed() {
        if (closed || bus_lost) return;
        bus_lost = true;
        host_present = registered = query_pending = false;
        forget_bus();
    }

    void start_watchdog() {
        if (!session_bus) return;
        name_watch = g_bus_watch_name_on_connection(
            session_bus.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                if (auto core = static_cast<WeakCore*>(data)->lock()) core->host_appeared();
            },
            [](GDBusConnection*, const gchar*, gpointer data) {
                if (auto core = static_cast<WeakCore*>(data)->lock()) core->host_present = false;
            },
            new WeakCore(self), [](gpointer data) { drop_weak_core(data); });
    }

    // The check runs only while an item waits for its host to list it, so
    // an idle shell is not woken for it.
    void arm_timer() {
        if (timer != 0) return;
        timer = g_timeout_add(
            500,
            [](gpointer data) -> gboolean {
                auto* core = static_cast<Core*>(data);
                if (core->check_registration()) return G_SOURCE_CONTINUE;
                core->timer = 0;
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void stop_watchdog() {
        if (name_watch != 0) g_bus_unwatch_name(name_watch);
        if (timer != 0) g_source_remove(timer);
        name_watch = timer = 0;
    }

    // A new host (the first, or a panel that restarted): the library
    // registers with it on its own; the watchdog gives it the grace period.
    void host_appeared() {
        host_present = true;
        registered = false;
        given_up = false;
        registrations_for_host = 0;
        waiting_since = g_get_monotonic_time();
        arm_timer();
    }

    // Asks the host whether it lists the item; false once there is nothing
    // left to wait for.
    bool check_registration() {
        if (closed || !host_present || registered || given_up || !indicator || !session_bus) return false;
        if (query_pending) return true;
        query_pending = true;
        g_dbus_connection_call(
            session_bus.get(), watcher_name, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", watcher_name, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<WeakCore> weak(static_cast<WeakCore*>(data));
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (auto core = weak->lock()) core->registration_answer(reply);
                if (reply != nullptr) g_variant_unref(reply);
            },
            new WeakCore(self));
        return true;
    }

    void registration_answer(GVariant* reply) {
        query_pending = false;
        if (closed || !host_present || registered || !session_bus) return;
        if (reply != nullptr && lists_this_item(reply)) {
            registered = true;
            return;
        }
        const gint64 waited_us = g_get_monotonic_time() - waiting_since;
        if (waited_us < static_cast<gint64>(grace.count()) * 1000) return;
        if (registrations_for_host >= max_registrations_per_host) {
            given_up = true;
            return;
        }
        register_again();
    }

    // The host lost the item's registration (or the library never got to
    // it): the item, still exported where it was, is registered once more,
    // on the connection it is exported on, as the library itself does. The
    // host keeps seeing the one item, with its id.
    void register_again() {
        ++repeated_registrations;
        ++registrations_for_host;
        waiting_since = g_get_monotonic_time();
        g_dbus_connection_call(session_bus.get(), watcher_name, "/StatusNotifierWatcher", watcher_name,
                               "RegisterStatusNotifierItem", g_variant_new("(s)", tray_item_path(id).c_str()),
                               nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr, nullptr);
    }

    bool lists_this_item(GVariant* reply) const {
        const char* unique = g_dbus_connection_get_unique_name(session_bus.get());
        if (unique == nullptr) return false;
        const std::string path = tray_item_path(id);
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        bool found = false;
        if (boxed != nullptr && g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING_ARRAY)) {
            GVariantIter iter;
            g_variant_iter_init(&iter, boxed);
            const gchar* entry = nullptr;
            while (!found && g_variant_iter_next(&iter, "&s", &entry))
                found = host_entry_names_item(entry, unique, path);
        }
        if (boxed != nullptr) g_variant_unref(boxed);
        return found;
    }

    void close() {
        if (closed) return;
        closed = true;
        forget_bus();
        if (menu) menu->set_event_handler(nullptr);
        if (indicator) {
            app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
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

    auto icons = IconFileCache::create();
    if (!icons) return IconResult::fail(icons.error());
    auto first = icons.value()->file_for_png(settings.icon_png);
    if (!first) return IconResult::fail(first.error());

    auto core = std::make_shared<Core>();
    core->self = core;
    core->id = tray_item_id(settings.application_id, next_generated_serial());
    core->icons = std::move(icons).value();
    core->gtk_menu = gtk_menu;
    core->icon_name = first.value().icon_name;
    core->grace = settings.registration_grace;
    core->use_bus(connect_session_bus());
    if (!core->make_indicator()) return IconResult::fail("the indicator library could not make an indicator");

    settings.menu->set_event_handler(std::move(settings.on_menu_event));
    core->menu = std::move(settings.menu);

    return IconResult::ok(std::shared_ptr<TrayIcon>(new TrayIcon(std::move(core))));
}

TrayIcon::TrayIcon(std::shared_ptr<Core> core) : core_(std::move(core)) {}

TrayIcon::~TrayIcon() {
    if (gui_.on_gui_thread()) {
        close();
        return;
    }
    // Let go of the GTK objects on the GUI thread: the queued work is dropped
    // there without running, and takes the last reference to the core with it.
    (void)gui_.run([core = std::move(core_)] {}, std::chrono::milliseconds(0));
}

Status TrayIcon::set_icon_png(std::span<const std::uint8_t> png) {
    if (gui_.on_gui_thread()) return core_->apply_png(png);

    auto outcome = std::make_shared<Status>(Status::fail("the tray icon is closed"));
    const bool ran = gui_.run([core = core_, png, outcome] { *outcome = core->apply_png(png); });
    if (!ran) return Status::fail(gui_.is_closed() ? "the tray icon is closed" : "the GUI thread did not respond");
    return *outcome;
}

const std::string& TrayIcon::id() const noexcept { return core_->id; }

int TrayIcon::repeated_registrations() const noexcept { return core_->repeated_registrations; }

void TrayIcon::close() {
    gui_.close();
    core_->close();
}

bool tray_host_present() { return watcher_on_session_bus() || xembed_tray_manager(); }

GuiThreadCall::GuiThreadCall() : shared_(std::make_shared<Shared>()), gui_thread_(std::this_thread::get_id()) {}

GuiThreadCall::~GuiThreadCall() { close(); }

bool GuiThreadCall::run(std::function<void()> work, std::chrono::milliseconds limit) {
    if (is_closed()) return false;
    if (on_gui_thread()) {
        try {
            work();
        } catch (...) {
        }
        return true;
    }

    auto pending = std::make_shared<Pending>();
    pending->shared = shared_;
    pending->work = std::move(work);
    // An idle source, not g_main_context_invoke: with no loop running that
    // would run the work here, off the GUI thread.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_pending, new std::shared_ptr<Pending>(pending), delete_pending);

    std::unique_lock lock(shared_->lock);
    shared_->changed.wait_for(lock, limit, [&] { return pending->done || shared_->closed; });
    return pending->done;
}

void GuiThreadCall::close() {
    {
        std::lock_guard lock(shared_->lock);
        shared_->closed = true;
    }
    shared_->changed.notify_all();
}

bool GuiThreadCall::is_closed() const {
    std::lock_guard lock(shared_->lock);
    return shared_->closed;
}

}  // namespace nimbel::platform
