#include "desktop/session_bus_notifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "tests/desktop/test_support.h"

namespace nimbel::desktop {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

constexpr const char* display_title = "ВЕЛН-ТОРИК";
constexpr const char* no_domains_body = "Обнаружены проблемы с сертификатами.";

// Collects the outcomes the notifier reports from its worker threads.
class Outcomes {
public:
    SessionBusNotifier::DeliveryObserver observer() {
        return [this](const Status& outcome) {
            std::lock_guard lock(mutex_);
            outcomes_.push_back(outcome ? std::string() : outcome.error());
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return outcomes_.size();
    }
    // Empty strings are successes.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> outcomes_;
};

// Takes the last component of the link target: a binary at /build/tests/some_test gives
// "some_test". The notifier is expected to name itself after the running file, which here is the
// test binary and not "Nimbel".
std::string test_executable_name() {
    return std::filesystem::read_symlink("/proc/self/exe").filename().native();
}

class NotifierOnBus : public ::testing::Test {
protected:
    // The fixture's members are constructed before SetUp runs, so the daemon is already listening.
    // The final 1 overwrites an inherited address; without it, notifications would go to the
    // session bus of whoever runs the tests.
    void SetUp() override { ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1); }

    // Holds the recorder's log and release file. It is declared before the bus and so removed
    // after the daemon has stopped; a recorder local to a test body ends before either of them.
    TempDir dir;
    PrivateBus bus;
};

TEST_F(NotifierOnBus, OneShowIsOneNotifyCallWithTheEightArguments) {
    NotificationRecorder recorder(bus.address(), dir.path());
    Outcomes outcomes;
    SessionBusNotifier notifier("Nimbel", outcomes.observer());

    notifier.show(display_title, no_domains_body);

    // Once the outcome is in, the log is read without further polling, so the test relies on the
    // recorder logging a call before it answers it.
    ASSERT_TRUE(wait_until([&] { return outcomes.count() == 1; }));
    EXPECT_EQ(outcomes.all(), std::vector<std::string>{""});
    const auto calls = recorder.notify_calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call["member"], "Notify");
    // The eight arguments in order: s app name, u replaced id, s icon, s summary, s body, as
    // actions, a{sv} hints, i time-out. The outer parentheses are the tuple that holds them.
    EXPECT_EQ(call["signature"], "(susssasa{sv}i)");
    EXPECT_EQ(call["flags"], 0);
    EXPECT_EQ(call["app_name"], test_executable_name());
    // Zero means that no earlier notification is replaced, so repeated calls stack up instead of
    // overwriting one another.
    EXPECT_EQ(call["replaces_id"], 0);
    EXPECT_EQ(call["app_icon"], test_executable_name());
    EXPECT_EQ(call["summary"], display_title);
    EXPECT_EQ(call["body"], no_domains_body);
    EXPECT_TRUE(call["actions"].empty());
    EXPECT_TRUE(call["hints"].empty());
    // In the notification protocol -1 leaves the display time to the service, while 0 would mean
    // that it never expires.
    EXPECT_EQ(call["expire_timeout"], -1);
    // The connection is closed once the reply is in, while this process lives on.
    EXPECT_TRUE(recorder.wait_for_gone(call["sender"]));
}

// A release name from the server that is markup; a service that renders
// body markup must show it as text, one that does not gets it unchanged.
TEST_F(NotifierOnBus, BodyIsEscapedWhereTheServiceRendersMarkup) {
    const std::string body = "Доступна версия <a href=\"https://x.example/\">1.5</a> <img src=\"file:///etc/x\"> & more";
    // Only &, < and > change; the double quotes stay. An ampersand produced by escaping must not
    // be escaped again: "<a" becomes "&lt;a", not "&amp;lt;a".
    const std::string escaped =
        "Доступна версия &lt;a href=\"https://x.example/\"&gt;1.5&lt;/a&gt; &lt;img src=\"file:///etc/x\"&gt; &amp; more";
    // The body-markup capability decides the outcome. The second row offers "body" without it, so
    // a check that merely looked for the prefix "body" would escape wrongly there.
    struct Case {
        const char* capabilities;
        std::string expected;
    } cases[] = {
        {"body,body-markup,actions", escaped},
        {"body,actions", body},
        {"", body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capabilities);
        // The log has a fixed name inside its directory. With a shared directory, the "ready" line
        // of the previous case could satisfy the start-up wait before the new recorder owns its
        // name.
        TempDir service_dir;
        NotificationRecorder recorder(bus.address(), service_dir.path(), "reply", c.capabilities);
        Outcomes outcomes;
        SessionBusNotifier notifier("Nimbel", outcomes.observer());
        notifier.show(display_title, body);
        ASSERT_TRUE(wait_until([&] { return outcomes.count() == 1; }));
        const auto calls = recorder.notify_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["body"], c.expected);
        EXPECT_EQ(calls[0]["summary"], display_title);
        // Asked once, on the connection that then sends the notification.
        std::vector<std::string> askers;
        for (const auto& event : recorder.events()) {
            if (event.value("event", "") == "capabilities") askers.push_back(event["sender"]);
        }
        // Comparing whole vectors checks two things at once: there was exactly one capabilities
        // query, and its sender is the connection that sent Notify.
        EXPECT_EQ(askers, std::vector<std::string>{calls[0]["sender"].get<std::string>()});
        // The departure has to be seen before the iteration ends, because the recorder that logs
        // it is stopped there. Its destructor also reaps the process, which frees the service name
        // for the next case.
        ASSERT_TRUE(recorder.wait_for_gone(calls[0]["sender"]));
    }
}

TEST_F(NotifierOnBus, TwoShowsAreTwoCallsOnTwoConnections) {
    NotificationRecorder recorder(bus.address(), dir.path());
    Outcomes outcomes;
    SessionBusNotifier notifier("Nimbel", outcomes.observer());

    notifier.show(display_title, "Проблемы: a.example, b.example");
    notifier.show(display_title, "Доступна новая версия 1.2.3 — откройте приложение, чтобы перейти к загрузке.");

    ASSERT_TRUE(wait_until([&] { return outcomes.count() == 2; }));
    EXPECT_EQ(outcomes.all(), (std::vector<std::string>{"", ""}));
    const auto calls = recorder.notify_calls();
    ASSERT_EQ(calls.size(), 2u);
    // Unique bus names identify connections, so two different senders prove that the second show()
    // did not reuse the first connection.
    std::set<std::string> senders{calls[0]["sender"], calls[1]["sender"]};
    EXPECT_EQ(senders.size(), 2u);
    // The two deliveries may reach the service in either order, so the bodies are compared without
    // regard to order. A multiset also keeps duplicates, so one body sent twice would not pass.
    std::multiset<std::string> bodies{calls[0]["body"], calls[1]["body"]};
    EXPECT_EQ(bodies, (std::multiset<std::string>{
                          "Проблемы: a.example, b.example",
                          "Доступна новая версия 1.2.3 — откройте приложение, чтобы перейти к загрузке."}));
    for (const auto& sender : senders) EXPECT_TRUE(recorder.wait_for_gone(sender)) << sender;
}

TEST_F(NotifierOnBus, ShowReturnsBeforeTheServiceAnswers) {
    NotificationRecorder recorder(bus.address(), dir.path(), "hold");
    Outcomes outcomes;
    SessionBusNotifier notifier("Nimbel", outcomes.observer());

    notifier.show(display_title, no_domains_body);

    // show() has returned although the service holds its answer.
    ASSERT_TRUE(recorder.wait_for_calls(1));
    // The call has reached the service but has no reply yet. A zero here shows that an outcome is
    // reported on the reply and not as soon as the message is sent.
    EXPECT_EQ(outcomes.count(), 0u);
    recorder.release();
    ASSERT_TRUE(wait_until([&] { return outcomes.count() == 1; }));
    EXPECT_EQ(outcomes.all(), std::vector<std::string>{""});
}

TEST_F(NotifierOnBus, EmptyTitleIsSentAsTheProductName) {
    NotificationRecorder recorder(bus.address(), dir.path());
    Outcomes outcomes;
    SessionBusNotifier notifier("Nimbel", outcomes.observer());

    notifier.show("", "body");

    ASSERT_TRUE(wait_until([&] { return outcomes.count() == 1; }));
    const auto calls = recorder.notify_calls();
    ASSERT_EQ(calls.size(), 1u);
    // The name given to the constructor stands in for an empty title. With a title present it does
    // not show up in the summary.
    EXPECT_EQ(calls[0]["summary"], "Nimbel");
    EXPECT_EQ(calls[0]["body"], "body");
}

TEST_F(NotifierOnBus, ErrorReplyAndMissingServiceAreFailures) {
    const NotifyCall call = make_notify_call("nimbel", "Nimbel", display_title, no_domains_body);

    // Runs before the recorder exists, so the bus answers but the recorder does not yet own the
    // notification name. Moving the recorder above this line would remove the case.
    const Status without_service = deliver_notify_call(bus.address(), call, 20s);
    EXPECT_FALSE(without_service);

    NotificationRecorder recorder(bus.address(), dir.path(), "error");
    const Status refused = deliver_notify_call(bus.address(), call, 20s);
    EXPECT_FALSE(refused);
    // The service's own error text must survive into the status. A substring search leaves room
    // for whatever is put around it.
    EXPECT_NE(refused.error().find("refused by test"), std::string::npos) << refused.error();
    // A single recorded call means that the refused delivery was not tried again.
    EXPECT_EQ(recorder.notify_calls().size(), 1u);
}

// Starts its own daemon instead of using PrivateBus, because the fallback needs a socket named
// exactly "bus" in the runtime directory, while PrivateBus lets the daemon choose the name.
TEST(SessionBusNotifier, FallsBackToTheBusSocketInXdgRuntimeDir) {
    TempDir runtime;
    SpawnOptions daemon;
    daemon.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                   "--address=unix:path=" + (runtime.path() / "bus").native()};
    daemon.pipe_stdout = true;
    ChildProcess bus_daemon(daemon);
    const auto address = bus_daemon.read_line(30s);
    ASSERT_TRUE(address.has_value());
    // The recorder gets the printed address directly. The notifier must find the same bus from
    // XDG_RUNTIME_DIR alone, so a recorded call proves that the fallback works.
    NotificationRecorder recorder(*address, runtime.path());

    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    Outcomes outcomes;
    SessionBusNotifier notifier("Nimbel", outcomes.observer());
    notifier.show(display_title, no_domains_body);

    ASSERT_TRUE(wait_until([&] { return outcomes.count() == 1; }));
    EXPECT_EQ(outcomes.all(), std::vector<std::string>{""});
    EXPECT_EQ(recorder.notify_calls().size(), 1u);
}

TEST(SessionBusNotifier, MissingBusSocketIsAFailure) {
    TempDir dir;
    const NotifyCall call = make_notify_call("nimbel", "Nimbel", display_title, no_domains_body);
    // Three kinds of bad address: well formed with no socket behind it, empty, and unparsable. All
    // must come back as a failed status, not as an exception or a crash.
    EXPECT_FALSE(deliver_notify_call("unix:path=" + (dir.path() / "no-bus").native(), call, 20s));
    EXPECT_FALSE(deliver_notify_call("", call, 20s));
    EXPECT_FALSE(deliver_notify_call("not an address", call, 20s));
}

TEST(SessionBusNotifier, SilentPeerIsCutOffByTheTimeOut) {
    // A socket that accepts connections and never answers the handshake.
    TempDir dir;
    const auto socket_path = dir.path() / "silent";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds. The structure was zero-initialised, so
    // the last byte stays zero and the path is terminated.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes connections into the backlog without any accept() call. The client
    // therefore connects at once and then hangs waiting for the handshake, which is the state
    // under test.
    ASSERT_EQ(::listen(listener, 8), 0);

    const NotifyCall call = make_notify_call("nimbel", "Nimbel", display_title, no_domains_body);
    const auto started = std::chrono::steady_clock::now();
    const Status outcome = deliver_notify_call("unix:path=" + socket_path.native(), call, 1s);
    const auto took = std::chrono::steady_clock::now() - started;
    ::close(listener);

    EXPECT_FALSE(outcome);
    // The limit passed in is 1s. The bound is far looser so that a busy machine does not fail the
    // test, yet it still catches a wait that ignores the limit.
    EXPECT_LT(took, 20s);
}

// The notifier prints nothing, whatever goes wrong. Each case runs the driver
// as a child process and reads what it wrote.
struct SilenceCase {
    // Becomes the last part of the test's name, so it may hold only letters and digits.
    const char* name;
    bool start_bus;
    const char* recorder_mode;  // nullptr: no notification service
    const char* expected;       // outcome the driver waits for
    bool address_from_runtime_dir = false;  // DBUS_SESSION_BUS_ADDRESS unset
};

// GoogleTest finds this by argument-dependent lookup; without it, failure messages would show the
// raw bytes of the struct.
void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class NotifierSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(NotifierSilence, PrintsNothing) {
    const auto& param = GetParam();
    TempDir dir;
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<NotificationRecorder> recorder;
    // Nothing creates this socket. The runtime-directory case has no "bus" file in the same
    // directory either, so both variants fail to connect.
    std::string address = "unix:path=" + (dir.path() / "missing-bus").native();
    if (param.start_bus) {
        bus = std::make_unique<PrivateBus>();
        address = bus->address();
        if (param.recorder_mode != nullptr) {
            recorder = std::make_unique<NotificationRecorder>(address, dir.path(), param.recorder_mode);
        }
    }

    SpawnOptions options;
    options.argv = {NIMBEL_NOTIFY_DRIVER, param.expected, "2"};
    if (param.address_from_runtime_dir) {
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
        options.environment["XDG_RUNTIME_DIR"] = dir.path().native();
    } else {
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = address;
    }
    // An inherited G_DEBUG could turn GLib warnings into aborts and so change how the driver ends.
    options.environment["G_DEBUG"] = std::nullopt;
    options.stdout_file = dir.path() / "driver.out";
    options.stderr_file = dir.path() / "driver.err";
    ChildProcess driver(options);
    // Longer than the driver's own 90s limit, so a stuck delivery shows up as exit status 4 and
    // not as a missing status here.
    const auto status = driver.wait(120s);

    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    // Zero means that both attempts ended as expected, so the empty output files cannot come from
    // a driver that gave up early.
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(read_file(dir.path() / "driver.out"), "");
    EXPECT_EQ(read_file(dir.path() / "driver.err"), "");
    // Applies to "error" as well as "reply": a refused call is still recorded, and two shows must
    // give two calls without retries.
    if (recorder) {
        EXPECT_EQ(recorder->notify_calls().size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotifierSilence,
    ::testing::Values(SilenceCase{"NoBus", false, nullptr, "fail"},
                      SilenceCase{"NoBusInRuntimeDir", false, nullptr, "fail", true},
                      SilenceCase{"NoService", true, nullptr, "fail"},
                      SilenceCase{"ErrorReply", true, "error", "fail"},
                      SilenceCase{"Delivered", true, "reply", "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbel::desktop
