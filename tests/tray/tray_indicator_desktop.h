#pragma once

// A private desktop for tray tests: an Xvfb display, a session bus of its own
// and a stand-in tray host owning org.kde.StatusNotifierWatcher on it, plus
// helpers that talk to an item over that bus while the GUI main context keeps
// running (the item answers from it).

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbel::testing {

// Runs the default main context until `done` holds or `limit` has passed;
// returns `done()`.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

struct GVariantUnref {
    void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
using VariantRef = std::unique_ptr<GVariant, GVariantUnref>;

struct GObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <class T>
using ObjectRef = std::unique_ptr<T, GObjectUnref>;

struct MenuEntry {
    int id = 0;
    std::string label;
    std::string type;         // "" for a normal item
    std::string toggle_type;  // "" or "checkmark"
    int toggle_state = -1;    // -1 when not exported
    bool visible = true;
    bool enabled = true;
    std::size_t children = 0;
};

class TrayDesktop {
public:
    // Starts everything and points DISPLAY, DBUS_SESSION_BUS_ADDRESS and
    // XDG_RUNTIME_DIR of this process at it, then initialises GTK. Once per
    // process; failures end the test program.
    static TrayDesktop& get();

    const std::filesystem::path& runtime_dir() const { return runtime_dir_; }

    // The next item the tray host saw registering: its bus name and object
    // path. Nothing when none registered within the limit.
    struct Registration {
        std::string bus_name;
        std::string path;
    };
    std::optional<Registration> next_registration(std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Makes the tray host answer the next registration but forget it (it
    // then reports "lost <bus name> <path>" in place of "registered ...").
    void lose_next_registration();
    // The tray host's next report line, whatever it is; "" after `limit`.
    std::string next_host_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The next report line about the item at `path` ("registered ..." or
    // "lost ..."), passing over lines about other items. Like every wait
    // for the host's lines, it ends the test program when none comes within
    // `limit`.
    std::string next_host_line_about(const std::string& path,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60));

    // Ends the tray host and starts another with these arguments (see
    // tray_indicator_watcher.py), as a panel does that restarts; returns once
    // the new one owns the watcher's name.
    void restart_host(const std::vector<std::string>& arguments);
    // The host's RegisteredStatusNotifierItems.
    std::vector<std::string> host_items();
    // Our own connection's unique name.
    std::string own_bus_name() const;

    // A method call on our own connection; the reply, or nothing with
    // `error` set.
    VariantRef call(const std::string& bus_name, const std::string& path, const std::string& interface,
                    const std::string& method, GVariant* parameters, std::string* error = nullptr);

    // org.freedesktop.DBus.Properties.Get, unboxed.
    VariantRef property(const Registration& item, const std::string& name);
    std::string string_property(const Registration& item, const std::string& name);

    // com.canonical.dbusmenu GetLayout(0, -1, []) of the item's menu: the
    // root's children.
    std::vector<MenuEntry> menu_layout(const Registration& item);
    // The layout once it has `size` entries (the menu is exported a little
    // after the item registers), or as it is when the limit has passed.
    std::vector<MenuEntry> menu_layout_of_size(const Registration& item, std::size_t size,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10));
    // com.canonical.dbusmenu Event(id, "clicked", <int32 0>, 0).
    bool click(const Registration& item, int entry_id);

    // A helper process of the test, killed with the test; its output is read
    // line by line. The process ends when the object goes away.
    struct Child {
        ObjectRef<GSubprocess> process;
        ObjectRef<GDataInputStream> out;
        Child() = default;
        Child(Child&&) = default;
        Child& operator=(Child&&) = default;
        ~Child();
    };
    Child start(const std::vector<std::string>& argv);
    // The next line of the child's output; "" at its end or after `limit`.
    std::string read_line(Child& child, std::chrono::milliseconds limit = std::chrono::seconds(20));

    ~TrayDesktop();
    TrayDesktop(const TrayDesktop&) = delete;
    TrayDesktop& operator=(const TrayDesktop&) = delete;

private:
    TrayDesktop();
    std::string read_line(GDataInputStream* stream, std::chrono::milliseconds limit);
    void start_host(const std::vector<std::string>& arguments);

    std::filesystem::path runtime_dir_;
    ObjectRef<GSubprocess> xvfb_;
    ObjectRef<GSubprocess> bus_;
    ObjectRef<GSubprocess> watcher_;
    ObjectRef<GDataInputStream> watcher_out_;
    ObjectRef<GDBusConnection> connection_;
};

}  // namespace nimbel::testing
