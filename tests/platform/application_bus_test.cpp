// The application's service on a real, private dbus-daemon: its names, the
// quit action, Activate calls coalesced for the GUI thread, the names given
// up on request, and the bus's end told once (a bus started again at the
// same address gets nothing back).

#include "src/platform/bus/application_bus.h"

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/platform/gtk_test_support.h"

namespace nimbel::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* name = "org.example.BusTest";
constexpr const char* second_name = "org.example.BusTest.Instance";
constexpr const char* path = "/org/example/BusTest";

// Iterates the default main context (the GUI thread's) until `condition`.
bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    // Runs whatever is pending on the main context without blocking, then tests the condition, so
    // the time limit holds even when no event comes. Handlers called from that context run on this
    // thread, inside this call.
    return test::wait_until(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return condition();
        },
        limit, 10ms);
}

// A bus daemon whose address is fixed when the object is made. Every start listens on the same
// socket path, so a client that knows the address can find the bus again after a kill.
class RestartableBus {
public:
    explicit RestartableBus(const fs::path& dir) : dir_(dir), socket_(dir / "bus") {
        address_ = "unix:path=" + socket_.string();
        start();
    }
    void start() {
        // A daemon ended by SIGKILL does not clean up, so its socket file may still lie here.
        // Removing it gives the next daemon a free path.
        fs::remove(socket_);
        daemon_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                     "--address=" + address_},
            std::map<std::string, std::optional<std::string>>{}, dir_);
        // The daemon prints its address on standard output once it listens, so the first full line
        // means that clients can connect.
        ASSERT_TRUE(test::wait_until([&] { return daemon_->stdout_text().find('\n') != std::string::npos; }, 60s));
    }
    void kill() {
        ::kill(daemon_->pid(), SIGKILL);
        // Waits for the process to be gone, so that a following start() does not overlap with the
        // old daemon.
        ASSERT_TRUE(daemon_->wait_exit(60s).has_value());
    }
    const std::string& address() const { return address_; }

private:
    fs::path dir_;
    fs::path socket_;
    std::string address_;
    std::unique_ptr<test::ChildProcess> daemon_;
};

// The unique name that owns `bus_name`, asked on a connection of its own.
std::string owner_of(const std::string& address, const std::string& bus_name) {
    // A connection opened by address is private, unlike the shared one from g_bus_get_sync, which
    // could still belong to a daemon that was killed. The result is empty both when the bus cannot
    // be reached and when the name has no owner.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection == nullptr) return {};
    std::string owner;
    if (GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
            g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
            nullptr)) {
        const gchar* text = nullptr;
        // "&s" only lends a pointer into the reply, so the text is copied into owner before the
        // reply is released.
        g_variant_get(reply, "(&s)", &text);
        owner = text;
        g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return owner;
}

// Activates the quit action through org.gtk.Actions, from another thread:
// the reply needs the service's own thread, not this one's loop.
bool activate_quit(const std::string& address, const std::string& destination) {
    // Set only when a reply arrives; a failed connection, an error reply or the 10 second timeout
    // leaves it false.
    std::atomic<bool> answered{false};
    std::thread([&] {
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (connection == nullptr) return;
        GVariantBuilder empty_parameter;
        // The action takes no parameter, which the Activate call expresses as an empty array.
        // g_variant_new consumes both builders, so they need no clearing after the call.
        g_variant_builder_init(&empty_parameter, G_VARIANT_TYPE("av"));
        GVariantBuilder platform_data;
        g_variant_builder_init(&platform_data, G_VARIANT_TYPE_VARDICT);
        if (GVariant* reply = g_dbus_connection_call_sync(
                connection, destination.c_str(), path, "org.gtk.Actions", "Activate",
                g_variant_new("(sava{sv})", "quit", &empty_parameter, &platform_data), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr)) {
            answered = true;
            g_variant_unref(reply);
        }
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }).join();
    return answered;
}

// Puts a private bus in place of the session bus for the whole process by changing the environment
// variable, and puts the old state back afterwards.
class ApplicationBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("nimbel-bus-test-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        bus = std::make_unique<RestartableBus>(dir);
        // An empty optional remembers that the variable was not set at all, so TearDown can unset
        // it instead of leaving an empty address.
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    }
    void TearDown() override {
        if (saved) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        bus.reset();
        fs::remove_all(dir);
    }
    fs::path dir;
    std::unique_ptr<RestartableBus> bus;
    std::optional<std::string> saved;
};

TEST_F(ApplicationBusTest, ABusThatGoesAwayIsTheEndOnceOnTheGuiThreadAndNoOtherIsLookedFor) {
    const std::thread::id gui_thread = std::this_thread::get_id();
    int losses = 0;
    bool on_gui_thread = true;
    int quits = 0;

    BusServiceSettings settings;
    settings.names = {{name, path}, {second_name, path}};
    settings.application_id = name;
    settings.on_quit = [&] { ++quits; };
    settings.on_lost = [&] {
        ++losses;
        on_gui_thread = on_gui_thread && std::this_thread::get_id() == gui_thread;
    };
    auto started = ApplicationBusService::start(std::move(settings));
    ASSERT_TRUE(started) << started.error();
    auto service = std::move(started.value());
    EXPECT_EQ(service->first_claims(), (std::vector<NameClaim>{NameClaim::owned, NameClaim::owned}));
    const std::string owner = owner_of(bus->address(), name);
    ASSERT_FALSE(owner.empty());
    EXPECT_EQ(owner_of(bus->address(), second_name), owner);
    EXPECT_TRUE(activate_quit(bus->address(), owner));
    EXPECT_TRUE(spin_until([&] { return quits == 1; }));

    bus->kill();
    ASSERT_TRUE(spin_until([&] { return losses == 1; })) << "the application was not told the bus went away";
    EXPECT_TRUE(on_gui_thread);
    // The bus back at the same address: the names stay given up.
    bus->start();
    EXPECT_FALSE(spin_until([&] { return !owner_of(bus->address(), name).empty(); }, 2s));
    EXPECT_EQ(losses, 1);
}

TEST_F(ApplicationBusTest, ReleasedNamesAreGoneAtOnceAndTheServiceTellsNoLoss) {
    int losses = 0;
    BusServiceSettings settings;
    settings.names = {{name, path}, {second_name, path}};
    settings.on_lost = [&] { ++losses; };
    auto started = ApplicationBusService::start(std::move(settings));
    ASSERT_TRUE(started) << started.error();
    ASSERT_FALSE(owner_of(bus->address(), name).empty());
    started.value()->release_names();
    EXPECT_EQ(owner_of(bus->address(), name), "");
    EXPECT_EQ(owner_of(bus->address(), second_name), "");
    EXPECT_FALSE(call_running_instance({second_name, path}, RunningInstanceCall::ping, {}, 2s));
    EXPECT_FALSE(spin_until([&] { return losses != 0; }, 300ms));
}

// Many Activate calls while the GUI thread is busy: one raise waits, with the
// latest call's data; an over-long token is left out.
TEST_F(ApplicationBusTest, AFloodOfActivateCallsLeavesOneRaiseWithTheLatestToken) {
    std::vector<PlatformData> raises;
    BusServiceSettings settings;
    settings.names = {{name, path}};
    settings.on_activate = [&](const PlatformData& data) { raises.push_back(data); };
    auto started = ApplicationBusService::start(std::move(settings));
    ASSERT_TRUE(started) << started.error();

    // From another thread, while this one does not iterate its context.
    std::thread([&] {
        for (int i = 0; i < 200; ++i) {
            const PlatformData data{{"activation-token", "token-" + std::to_string(i)},
                                    {"desktop-startup-id", std::string(5000, 'x')}};
            EXPECT_TRUE(call_running_instance({name, path}, RunningInstanceCall::activate, data, 10s));
        }
    }).join();
    ASSERT_TRUE(spin_until([&] { return !raises.empty(); }));
    EXPECT_FALSE(spin_until([&] { return raises.size() > 1; }, 300ms));
    ASSERT_EQ(raises.size(), 1u);
    EXPECT_EQ(raises[0], (PlatformData{{"activation-token", "token-199"}}));
}

TEST_F(ApplicationBusTest, ANameAnotherConnectionHoldsIsReportedTaken) {
    BusServiceSettings first;
    first.names = {{name, path}, {second_name, path}};
    auto one = ApplicationBusService::start(std::move(first));
    ASSERT_TRUE(one);

    BusServiceSettings second;
    // Only the first name clashes; the second differs by its last character.
    second.names = {{name, path}, {std::string(second_name) + "2", path}};
    auto other = ApplicationBusService::start(std::move(second));
    ASSERT_TRUE(other);
    // Each name is claimed by itself: losing one neither fails the start nor costs the other. The
    // first service must stay alive up to here, or its name would be free.
    EXPECT_EQ(other.value()->first_claims(), (std::vector<NameClaim>{NameClaim::taken, NameClaim::owned}));
}

}  // namespace
}  // namespace nimbel::platform
