// A later start's call to the running instance, on a real, private
// dbus-daemon: the owner of the name gets the platform data; no owner, an
// error or no bus is no answer.

#include "src/platform/bus/running_instance.h"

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
constexpr const char* path = "/org/example/BusTest";

// Iterates the default main context (the GUI thread's) until `condition`.
bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    return test::wait_until(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return condition();
        },
        limit, 10ms);
}

class RestartableBus {
public:
    explicit RestartableBus(const fs::path& dir) : dir_(dir), socket_(dir / "bus") {
        address_ = "unix:path=" + socket_.string();
        start();
    }
    void start() {
        fs::remove(socket_);
        daemon_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                     "--address=" + address_},
            std::map<std::string, std::optional<std::string>>{}, dir_);
        ASSERT_TRUE(test::wait_until([&] { return daemon_->stdout_text().find('\n') != std::string::npos; }, 60s));
    }
    void kill() {
        ::kill(daemon_->pid(), SIGKILL);
        ASSERT_TRUE(daemon_->wait_exit(60s).has_value());
    }
    const std::string& address() const { return address_; }

private:
    fs::path dir_;
    fs::path socket_;
    std::string address_;
    std::unique_ptr<test::ChildProcess> daemon_;
};

// Answers org.freedesktop.Application.Activate for `bus_name` at `path` on a
// connection of its own, in the default main context, recording each call's
// platform data.
class StandIn {
public:
    StandIn(const std::string& address, const std::string& bus_name) {
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        node_ = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.Application'><method name='Activate'>"
            "<arg type='a{sv}' name='platform_data' direction='in'/></method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable{&StandIn::on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(connection_, path, node_->interfaces[0], &vtable, this, nullptr, nullptr);
        if (GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", bus_name.c_str(), 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr)) {
            g_variant_unref(reply);
        }
    }
    ~StandIn() {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_dbus_node_info_unref(node_);
    }
    std::vector<PlatformData> calls;

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        PlatformData received;
        GVariantIter* iter = nullptr;
        g_variant_get(parameters, "(a{sv})", &iter);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(iter, "{&sv}", &key, &value)) {
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
                received.emplace_back(key, g_variant_get_string(value, nullptr));
            }
            g_variant_unref(value);
        }
        g_variant_iter_free(iter);
        static_cast<StandIn*>(data)->calls.push_back(std::move(received));
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
};

class RunningInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("nimbel-bus-test-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        bus = std::make_unique<RestartableBus>(dir);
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

// The call is made from a thread of its own, as the answer comes from this
// thread's loop.
TEST_F(RunningInstanceTest, TheOwnerOfTheNameAnswersAndGetsThePlatformData) {
    StandIn stand_in(bus->address(), name);
    const PlatformData data{{"activation-token", "token-1"}, {"desktop-startup-id", "launcher_TIME42"}};
    std::atomic<int> answered{0};
    std::thread caller([&] {
        if (call_running_instance({name, path}, RunningInstanceCall::activate, data, 10s)) ++answered;
        if (call_running_instance({name, path}, RunningInstanceCall::ping, {}, 10s)) ++answered;
    });
    ASSERT_TRUE(spin_until([&] { return answered == 2; }));
    caller.join();
    EXPECT_EQ(stand_in.calls, std::vector<PlatformData>{data});
}

TEST_F(RunningInstanceTest, NoOwnerNoBusOrAnErrorIsNoAnswer) {
    // Nobody has the name.
    EXPECT_FALSE(call_running_instance({name, path}, RunningInstanceCall::activate, {}, 2s));
    EXPECT_FALSE(call_running_instance({name, path}, RunningInstanceCall::ping, {}, 2s));
    // The owner answers an error at another path.
    StandIn stand_in(bus->address(), name);
    std::atomic<bool> done{false};
    bool answered = true;
    std::thread caller([&] {
        answered = call_running_instance({name, "/org/example/Elsewhere"}, RunningInstanceCall::activate, {}, 10s);
        done = true;
    });
    ASSERT_TRUE(spin_until([&] { return done.load(); }));
    caller.join();
    EXPECT_FALSE(answered);
    // No bus at all.
    bus->kill();
    EXPECT_FALSE(call_running_instance({name, path}, RunningInstanceCall::ping, {}, 2s));
}

}  // namespace
}  // namespace nimbel::platform
