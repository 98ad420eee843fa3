/*
 * Checks how a desktop notification is put together and where it is sent. make_notify_call turns
 * names, title and body into the fields of the call, session_bus_address works out the bus from
 * values passed in as arguments, and body_for_service adapts the body to the capabilities a
 * service lists. Escaping for markup is thus a step apart from building the call, and the tests
 * cover the two separately.
 */
#include "desktop/notification_call.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace nimbel::desktop {
namespace {

TEST(MakeNotifyCall, CarriesTitleAndBodyAndNothingElse) {
    const NotifyCall call =
        make_notify_call("nimbel-desktop", "Nimbel", "ВЕЛН-ТОРИК", "Обнаружены проблемы с сертификатами.");
    EXPECT_EQ(call.app_name, "nimbel-desktop");
    // In the desktop notification protocol an id of 0 asks for a new notification instead of
    // replacing an old one, and the timeout of -1 below leaves the duration to the service.
    EXPECT_EQ(call.replaces_id, 0u);
    EXPECT_EQ(call.app_icon, "nimbel-desktop");
    EXPECT_EQ(call.summary, "ВЕЛН-ТОРИК");
    EXPECT_EQ(call.body, "Обнаружены проблемы с сертификатами.");
    EXPECT_TRUE(call.actions.empty());
    EXPECT_EQ(call.expire_timeout, -1);
}

struct NameCase {
    const char* name;
    std::string executable;
    std::string title;
    std::string expected_app;
    std::string expected_summary;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class NotifyCallFallbacks : public ::testing::TestWithParam<NameCase> {};

// The icon is expected to follow the application name, so both change together when the executable
// name cannot be used. The title falls back on its own.
TEST_P(NotifyCallFallbacks, UseTheProductName) {
    const auto& c = GetParam();
    const NotifyCall call = make_notify_call(c.executable, "Nimbel", c.title, "body");
    EXPECT_EQ(call.app_name, c.expected_app);
    EXPECT_EQ(call.app_icon, c.expected_app);
    EXPECT_EQ(call.summary, c.expected_summary);
}

// One bad byte discards the whole executable name in favour of the product name: "nimbel" followed
// by FF gives "Nimbel", not a repaired string.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotifyCallFallbacks,
    // The regular names are MakeNotifyCall.CarriesTitleAndBodyAndNothingElse.
    ::testing::Values(NameCase{"NoExecutableName", "", "ВЕЛН-ТОРИК", "Nimbel", "ВЕЛН-ТОРИК"},
                      NameCase{"ExecutableNotUtf8", "nimbel\xFF", "ВЕЛН-ТОРИК", "Nimbel", "ВЕЛН-ТОРИК"},
                      NameCase{"EmptyTitle", "nimbel-desktop", "", "nimbel-desktop", "Nimbel"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MakeNotifyCall, BodyIsKeptAsIsAndIllFormedBytesAreReplaced) {
    const std::string long_body = "Проблемы: " + std::string(5000, 'a') + ".example, <b>x</b> & \"y\"\nz";
    // Length, line feed, quotes and markup characters must all pass through untouched at this
    // stage.
    EXPECT_EQ(make_notify_call("n", "Nimbel", "t", long_body).body, long_body);
    // C3 opens a two-byte sequence, but the bracket after it cannot continue one. Just C3 is
    // replaced by U+FFFD, and the bracket is kept.
    EXPECT_EQ(make_notify_call("n", "Nimbel", "t", "bad\xC3(").body, "bad\xEF\xBF\xBD(");
}

// A null pointer stands for an unset variable, which is not the same as an empty string.
struct AddressCase {
    const char* name;
    const char* dbus_session_bus_address;
    const char* xdg_runtime_dir;
    unsigned euid;
    std::string expected;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class SessionBusAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SessionBusAddress, FollowsTheEnvironment) {
    const auto& c = GetParam();
    EXPECT_EQ(session_bus_address(c.dbus_session_bus_address, c.xdg_runtime_dir, c.euid), c.expected);
}

// The order is the explicit address, then the runtime directory, then /run/user with the effective
// user id. An explicit address is used even when empty, so SetButEmptyIsStillUsed expects an empty
// result. A runtime directory is percent-escaped with lower-case hex and keeps its slashes: a
// comma becomes %2c and a space %20.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionBusAddress,
    ::testing::Values(
        AddressCase{"ExplicitAddressWins", "unix:path=/tmp/dbus-x,guid=1", "/run/user/1000", 1000,
                    "unix:path=/tmp/dbus-x,guid=1"},
        AddressCase{"ExplicitAbstractAddress", "unix:abstract=/tmp/dbus-Q", nullptr, 0, "unix:abstract=/tmp/dbus-Q"},
        AddressCase{"SetButEmptyIsStillUsed", "", "/run/user/5", 5, ""},
        AddressCase{"RuntimeDir", nullptr, "/run/user/1000", 0, "unix:path=/run/user/1000/bus"},
        AddressCase{"RuntimeDirNeedsEscaping", nullptr, "/tmp/my run,dir=1;x%", 0,
                    "unix:path=/tmp/my%20run%2cdir%3d1%3bx%25/bus"},
        AddressCase{"EffectiveUserRoot", nullptr, nullptr, 0, "unix:path=/run/user/0/bus"},
        AddressCase{"EffectiveUser", nullptr, nullptr, 1000, "unix:path=/run/user/1000/bus"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunningExecutableName, IsTheLastComponentOfTheExecutable) {
    EXPECT_EQ(running_executable_name(), std::filesystem::read_symlink("/proc/self/exe").filename().native());
    // Ties the test to the file name of its own binary, so renaming that target means changing
    // this literal.
    EXPECT_EQ(running_executable_name(), "desktop_core_tests");
}

TEST(BodyMarkup, EscapedOnlyForAServiceThatRendersIt) {
    const std::vector<std::string> markup = {"actions", "body", "body-markup"};
    // body-hyperlinks is listed to show that a similar capability does not switch escaping on; it
    // takes body-markup itself.
    const std::vector<std::string> plain = {"actions", "body", "body-hyperlinks"};
    struct Case {
        const char* body;
        const char* escaped;
    } cases[] = {
        {"example.org", "example.org"},
        {"a&b <i>x</i> >", "a&amp;b &lt;i&gt;x&lt;/i&gt; &gt;"},
        {"&amp;", "&amp;amp;"},
        {"\"quoted\" 'single'", "\"quoted\" 'single'"},
        {"Сертификат <b>", "Сертификат &lt;b&gt;"},
        {"", ""},
    };
    // Text that already looks escaped is escaped again, so that the service displays exactly the
    // characters given. Quotes stay as they are. An empty capability list counts as no markup
    // support.
    for (const auto& c : cases) {
        EXPECT_EQ(body_for_service(c.body, markup), c.escaped) << c.body;
        EXPECT_EQ(body_for_service(c.body, plain), c.body) << c.body;
        EXPECT_EQ(body_for_service(c.body, {}), c.body) << c.body;
    }
}

}  // namespace
}  // namespace nimbel::desktop
