/*
 * Builds a private desktop for tray tests, made of an X server, a session bus and a Python tray
 * host, and talks to tray items over D-Bus. The constructor starts them in that order and
 * publishes display and bus address in the environment, which later children and GTK read. Replies
 * and child output are awaited by running the default main context, so an item living in this same
 * process can answer meanwhile. Setup failures and stuck reads or calls end the process with
 * status 99, because nothing after them could be relied on.
 */
#include "tests/tray/tray_indicator_desktop.h"

#include <gtk/gtk.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace nimbel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// _Exit skips destructors and stdio flushing, hence the explicit flush. The children are not
// stopped one by one here; the death signal set in die_with_parent takes them down.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "tray test desktop: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(99);
}

// Runs in the child before exec, and the setting survives the exec. Linux ties it to the thread
// that spawned the child, so spawning from a short-lived thread would kill the child when that
// thread ends.
void die_with_parent(gpointer) { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

ObjectRef<GSubprocess> spawn(const std::vector<std::string>& argv, GSubprocessFlags flags) {
    ObjectRef<GSubprocessLauncher> launcher(g_subprocess_launcher_new(flags));
    g_subprocess_launcher_set_child_setup(launcher.get(), die_with_parent, nullptr, nullptr);
    std::vector<const char*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    // spawnv expects a null-terminated array. The other entries borrow from argv, which must stay
    // unchanged until the call returns.
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher.get(), args.data(), &error);
    if (process == nullptr) fail("cannot start " + argv[0] + ": " + (error ? error->message : "?"));
    return ObjectRef<GSubprocess>(process);
}

// SIGTERM and a wait: killed outright, Xvfb would leave its socket in
// /tmp/.X11-unix behind.
void stop(ObjectRef<GSubprocess>& process) {
    // An empty reference is accepted, so teardown works whether or not the child was started.
    if (process) {
        g_subprocess_send_signal(process.get(), SIGTERM);
        (void)g_subprocess_wait(process.get(), nullptr, nullptr);
    }
    process.reset();
}

std::string lookup_string(GVariant* dict, const char* key) {
    const char* value = nullptr;
    // The &s format borrows the text from the dictionary, and the return copies it. A missing key
    // or a value of another type gives an empty string.
    if (g_variant_lookup(dict, key, "&s", &value)) return value;
    return {};
}

}  // namespace

// Runs the default main context until the condition holds. The condition is tested before the
// deadline, so one that already holds succeeds even with a zero limit. The limit is not a hard
// one: a slow condition or callback can overrun it.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        // Non-blocking, so the deadline is checked even when no event comes; the short sleep keeps
        // an idle loop from spinning.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// One desktop per process, built on first use and torn down at normal exit, since the environment
// and GTK initialisation it relies on are process-wide.
TrayDesktop& TrayDesktop::get() {
    static TrayDesktop desktop;
    return desktop;
}

TrayDesktop::TrayDesktop() {
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/nimbel-tray-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("cannot make a runtime directory");
    runtime_dir_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", pattern, 1);

    // The display: Xvfb picks a free number and writes it to its stdout.
    xvfb_ = spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                  G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    {
        ObjectRef<GDataInputStream> out(g_data_input_stream_new(g_subprocess_get_stdout_pipe(xvfb_.get())));
        // Reading the number also waits until the server is ready for clients. A reported 99
        // becomes the display :99.
        const std::string display = read_line(out.get(), std::chrono::seconds(30));
        if (display.empty()) fail("Xvfb did not report a display");
        ::setenv("DISPLAY", (":" + display).c_str(), 1);
    }

    // The session bus.
    // The socket in the runtime directory, removed with it.
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                  "--address=unix:dir=" + runtime_dir_.native()},
                 G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    {
        ObjectRef<GDataInputStream> out(g_data_input_stream_new(g_subprocess_get_stdout_pipe(bus_.get())));
        const std::string address = read_line(out.get(), std::chrono::seconds(30));
        if (address.empty()) fail("dbus-daemon did not report its address");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }

    // Needs the bus address set above, which the host inherits through its environment.
    start_host({});

    GError* error = nullptr;
    // A connection of its own, apart from the shared one GLib hands out. The message bus flag
    // makes it register with the bus and receive the unique name that own_bus_name returns.
    connection_.reset(g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!connection_) fail(std::string("cannot connect to the test bus: ") + (error ? error->message : "?"));

    // No accessibility bus: activating one on the private bus only slows
    // the tests down and adds noise.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // Comes after the display, bus address and accessibility settings, since GTK reads them while
    // starting.
    if (!gtk_init_check(nullptr, nullptr)) fail("GTK cannot open the test display");
}

void TrayDesktop::start_host(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"/usr/bin/python3", NIMBEL_SOURCE_DIR "/tests/tray/tray_indicator_watcher.py"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Standard input carries the command of lose_next_registration; standard output carries the
    // host's line-by-line reports.
    watcher_ = spawn(argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE));
    watcher_out_.reset(g_data_input_stream_new(g_subprocess_get_stdout_pipe(watcher_.get())));
    // Waiting for ready keeps a test from registering an item before the host can take it.
    if (read_line(watcher_out_.get(), std::chrono::seconds(30)) != "ready") fail("the tray host did not start");
}

void TrayDesktop::restart_host(const std::vector<std::string>& arguments) {
    // The reader belongs to the old host's pipe, so it goes first; lines not yet read from that
    // host are lost.
    watcher_out_.reset();
    stop(watcher_);
    start_host(arguments);
}

std::vector<std::string> TrayDesktop::host_items() {
    std::vector<std::string> items;
    VariantRef reply = call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                            "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"));
    // A failed call and a host without items both give an empty list.
    if (!reply) return items;
    GVariant* boxed = nullptr;
    // Properties.Get wraps its answer in a variant. Unpacking yields a new reference, which list
    // then owns and releases.
    g_variant_get(reply.get(), "(v)", &boxed);
    VariantRef list(boxed);
    GVariantIter iter;
    g_variant_iter_init(&iter, list.get());
    const gchar* entry = nullptr;
    while (g_variant_iter_next(&iter, "&s", &entry)) items.emplace_back(entry);
    return items;
}

std::string TrayDesktop::own_bus_name() const {
    const char* name = g_dbus_connection_get_unique_name(connection_.get());
    return name != nullptr ? name : "";
}

// Reads on until a line ends in the given path; lines about other paths are consumed and cannot be
// read again later.
std::string TrayDesktop::next_host_line_about(const std::string& path, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // Recomputed for each line, so skipped lines use up the same overall limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const std::string line = read_line(watcher_out_.get(), left);
        const std::string tail = " " + path;
        // The leading space forces a match of the whole last field: /b does not match a line
        // ending in /a/b. The size check requires some text before it.
        if (line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) return line;
    }
    return {};
}

TrayDesktop::~TrayDesktop() {
    // Clients go before what they depend on: connection and host before the bus, the bus before
    // the display. The directory comes last because it holds the bus socket.
    connection_.reset();
    watcher_out_.reset();
    stop(watcher_);
    stop(bus_);
    stop(xvfb_);
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(runtime_dir_, ignored);
}

std::string TrayDesktop::read_line(GDataInputStream* stream, std::chrono::milliseconds limit) {
    struct Read {
        bool done = false;
        std::string line;
    } read;
    // Asynchronous, so GTK and D-Bus work in this process continues while the line is awaited; a
    // blocking read would stall both.
    g_data_input_stream_read_line_async(
        stream, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Read*>(data);
            gsize length = 0;
            // Null at the end of the stream or on an error, which leaves the line empty; callers
            // cannot tell that from a blank line.
            char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
            if (line != nullptr) r->line.assign(line, length);
            g_free(line);
            r->done = true;
        },
        &read);
    // The read must finish before `read` goes out of scope: wait past the
    // limit for the pipe to end if it has to.
    if (!iterate_until([&] { return read.done; }, limit)) {
        // Returning instead would leave a pending callback with the address of a dead local, so
        // running out of time ends the process and callers get no time-out result.
        std::fprintf(stderr, "tray test desktop: no line within the time limit\n");
        std::fflush(stderr);
        std::_Exit(99);
    }
    return read.line;
}

TrayDesktop::Child::~Child() {
    // The reader is released before the process whose output it reads is stopped.
    out.reset();
    stop(process);
}

TrayDesktop::Child TrayDesktop::start(const std::vector<std::string>& argv) {
    Child child;
    // Only standard output is piped; the child's error output goes wherever this process's does.
    child.process = spawn(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    child.out.reset(g_data_input_stream_new(g_subprocess_get_stdout_pipe(child.process.get())));
    return child;
}

std::string TrayDesktop::read_line(Child& child, std::chrono::milliseconds limit) {
    return read_line(child.out.get(), limit);
}

// Tells the host to lose the next registration and waits for its acknowledgement, so an item
// registered after this returns meets a host already prepared. Lines still unread from the host
// must be taken first, or one of them is read in place of the acknowledgement.
void TrayDesktop::lose_next_registration() {
    GOutputStream* in = g_subprocess_get_stdin_pipe(watcher_.get());
    static const char line[] = "lose-next\n";
    // One less than the array size, to leave out the terminating NUL.
    if (!g_output_stream_write_all(in, line, sizeof line - 1, nullptr, nullptr, nullptr) ||
        !g_output_stream_flush(in, nullptr, nullptr)) {
        fail("cannot write to the tray host");
    }
    if (read_line(watcher_out_.get(), std::chrono::seconds(20)) != "will lose") fail("the tray host did not listen");
}

std::string TrayDesktop::next_host_line(std::chrono::milliseconds limit) {
    return read_line(watcher_out_.get(), limit);
}

std::optional<TrayDesktop::Registration> TrayDesktop::next_registration(std::chrono::milliseconds limit) {
    const std::string line = read_line(watcher_out_.get(), limit);
    const std::string prefix = "registered ";
    // A line of another kind gives nullopt, but it has been consumed all the same.
    if (line.rfind(prefix, 0) != 0) return std::nullopt;
    const std::string rest = line.substr(prefix.size());
    const auto space = rest.find(' ');
    if (space == std::string::npos) return std::nullopt;
    // Split at the first space: "registered :1.7 /org/item" gives the bus name :1.7 and the path
    // /org/item.
    Registration r{rest.substr(0, space), rest.substr(space + 1)};
    // With "registered :1.7 org.example.Item" the second field has no leading slash, so it
    // replaces :1.7 as the bus name.
    if (!r.path.empty() && r.path[0] != '/') {
        // Registered by bus name: the item lives at the usual path.
        r.bus_name = r.path;
        r.path = "/StatusNotifierItem";
    }
    return r;
}

// Makes one D-Bus call and returns the reply tuple, or an empty reference on failure. The main
// context runs during the wait, so an item in this same process can answer; a synchronous call
// from here would deadlock with it. A floating parameters value is consumed by the call.
VariantRef TrayDesktop::call(const std::string& bus_name, const std::string& path, const std::string& interface,
                             const std::string& method, GVariant* parameters, std::string* error) {
    struct Reply {
        bool done = false;
        GVariant* value = nullptr;
        std::string error;
    } reply;
    g_dbus_connection_call(
        connection_.get(), bus_name.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Reply*>(data);
            GError* e = nullptr;
            r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
            if (e != nullptr) {
                r->error = e->message;
                g_error_free(e);
            }
            r->done = true;
        },
        &reply);
    // The call's own time-out (10 s) ends it well within this limit.
    iterate_until([&] { return reply.done; }, std::chrono::seconds(60));
    // The callback writes into the local reply, so leaving with the call still pending is not an
    // option.
    if (!reply.done) fail("a D-Bus call never finished");
    // Written on success too, where it clears whatever text the caller had there.
    if (error != nullptr) *error = reply.error;
    return VariantRef(reply.value);
}

VariantRef TrayDesktop::property(const Registration& item, const std::string& name) {
    std::string error;
    VariantRef reply = call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), &error);
    // An unknown property, a vanished item and a timed-out call all end up as an empty reference.
    if (!reply) return nullptr;
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    return VariantRef(boxed);
}

// Gives text in every case, so a test can compare directly and see what went wrong. A property of
// the wrong type comes back as its type code in angle brackets, for example b for a boolean.
std::string TrayDesktop::string_property(const Registration& item, const std::string& name) {
    VariantRef value = property(item, name);
    if (!value) return "<missing>";
    // Object paths count as strings because the Menu property, used for the calls below, is one.
    if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))
        return g_variant_get_string(value.get(), nullptr);
    return "<" + std::string(g_variant_get_type_string(value.get())) + ">";
}

std::vector<MenuEntry> TrayDesktop::menu_layout(const Registration& item) {
    std::vector<MenuEntry> entries;
    const std::string menu_path = string_property(item, "Menu");
    // Parent 0 is the menu's root, depth -1 asks for all levels, and the empty list of names asks
    // for all properties.
    VariantRef reply = call(item.bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return entries;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply.get(), "(u@(ia{sv}av))", &revision, &layout);
    VariantRef root(layout);
    // An item is a tuple of id, properties and children, so index 2 holds the children.
    VariantRef children(g_variant_get_child_value(root.get(), 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        VariantRef boxed(g_variant_get_child_value(children.get(), i));
        // Children arrive wrapped in variants; a second unwrapping is needed to reach the tuple.
        VariantRef child(g_variant_get_variant(boxed.get()));
        MenuEntry entry;
        VariantRef id(g_variant_get_child_value(child.get(), 0));
        entry.id = g_variant_get_int32(id.get());
        VariantRef props(g_variant_get_child_value(child.get(), 1));
        entry.label = lookup_string(props.get(), "label");
        entry.type = lookup_string(props.get(), "type");
        entry.toggle_type = lookup_string(props.get(), "toggle-type");
        gint32 state = -1;
        // Set only when the property was sent. The menu protocol leaves out properties at their
        // default, so MenuEntry's own initial values stand for those.
        if (g_variant_lookup(props.get(), "toggle-state", "i", &state)) entry.toggle_state = state;
        gboolean flag = TRUE;
        if (g_variant_lookup(props.get(), "visible", "b", &flag)) entry.visible = flag;
        flag = TRUE;
        if (g_variant_lookup(props.get(), "enabled", "b", &flag)) entry.enabled = flag;
        VariantRef grandchildren(g_variant_get_child_value(child.get(), 2));
        // Submenus are counted, not descended into.
        entry.children = g_variant_n_children(grandchildren.get());
        entries.push_back(entry);
    }
    return entries;
}

std::vector<MenuEntry> TrayDesktop::menu_layout_of_size(const Registration& item, std::size_t size,
                                                     std::chrono::milliseconds limit) {
    std::vector<MenuEntry> entries;
    iterate_until(
        [&] {
            // Each check is a full round trip that itself runs the main context, so pending menu
            // updates can be handled between attempts.
            entries = menu_layout(item);
            return entries.size() == size;
        },
        limit);
    // The last layout read, whatever its size: after a time-out the caller gets the wrong-sized
    // list and has to check it.
    return entries;
}

bool TrayDesktop::click(const Registration& item, int entry_id) {
    const std::string menu_path = string_property(item, "Menu");
    std::string error;
    VariantRef reply = call(item.bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u), &error);
    // True means the menu's owner answered the event; any effect of the click may still be
    // pending.
    return reply != nullptr;
}

}  // namespace nimbel::testing
