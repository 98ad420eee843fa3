// The display probe against a real Xvfb: it says yes exactly where GTK
// itself would find a display.
#include "src/platform/gtk/display_probe.h"

#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/platform/gtk_test_support.h"

namespace nimbel::platform::gtk {
namespace {

// Checks the display probe in three steps: which backends a GDK_BACKEND value selects, which
// socket path a backend and its environment lead to, and whether the combined answer matches GTK's
// own. The first two tests are pure tables that pass their inputs as arguments. The last one
// changes the process environment, which the probe and a GTK child program then judge in turn, so
// it relies on the desktop session registered here for a live X display.
const auto* const desktop = ::testing::AddGlobalTestEnvironment(new nimbel::test::DesktopEnvironment);

// An empty optional removes the variable instead of setting it to "", so a row without a value
// can't inherit what the previous row set.
void set_or_unset(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

TEST(DisplayProbe, BackendsFollowGdkBackendInGdksOrder) {
    using B = DisplayBackend;
    // The order of `expected` matters, since the vectors are compared element by element. "*" adds
    // just the backends not yet listed: "x11,*" gives x11, then wayland, with no second x11. Names
    // the probe has no backend for drop out, so "broadway" alone leaves an empty list.
    const struct {
        std::optional<std::string> gdk_backend;
        std::vector<DisplayBackend> expected;
    } cases[] = {
        {std::nullopt, {B::wayland, B::x11}},
        {"", {B::wayland, B::x11}},
        {"*", {B::wayland, B::x11}},
        {"x11", {B::x11}},
        {"wayland", {B::wayland}},
        {"x11,wayland", {B::x11, B::wayland}},
        {"x11,*", {B::x11, B::wayland}},
        {"broadway", {}},
        {"broadway,x11", {B::x11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gdk_backend.value_or("(unset)"));
        EXPECT_EQ(display_backends_to_try(c.gdk_backend), c.expected);
    }
}

TEST(DisplayProbe, TheSocketIsTheOneTheClientLibrariesConnectTo) {
    using B = DisplayBackend;
    // The environment fields are the Wayland display name, the runtime directory and the X
    // display, in that order. For X11 the screen suffix is dropped, so ":12.1" leads to X12. A
    // remote host still yields a present value, unlike a missing display number, which yields
    // nullopt.
    const struct {
        const char* name;
        DisplayBackend backend;
        DisplayEnvironment environment;
        std::optional<std::string> expected;
    } cases[] = {
        {"wayland, a name", B::wayland, {"wayland-1", "/run/user/7", std::nullopt}, "/run/user/7/wayland-1"},
        {"wayland, the default name", B::wayland, {std::nullopt, "/run/user/7", std::nullopt}, "/run/user/7/wayland-0"},
        {"wayland, an absolute path", B::wayland, {"/tmp/w/wl", std::nullopt, std::nullopt}, "/tmp/w/wl"},
        {"wayland, a name and no runtime directory", B::wayland, {"wayland-1", std::nullopt, std::nullopt},
         std::nullopt},
        {"x11, local display", B::x11, {std::nullopt, std::nullopt, ":5"}, "/tmp/.X11-unix/X5"},
        {"x11, local display and screen", B::x11, {std::nullopt, std::nullopt, ":12.1"}, "/tmp/.X11-unix/X12"},
        {"x11, unix: form", B::x11, {std::nullopt, std::nullopt, "unix:3"}, "/tmp/.X11-unix/X3"},
        {"x11, another host over TCP", B::x11, {std::nullopt, std::nullopt, "remote.example:0"}, ""},
        {"x11, no display number", B::x11, {std::nullopt, std::nullopt, ":"}, std::nullopt},
        {"x11, no DISPLAY", B::x11, {"wayland-1", "/run/user/7", std::nullopt}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(display_socket(c.backend, c.environment), c.expected);
    }
}

TEST(DisplayProbe, SaysYesWhereTheToolkitFindsADisplay) {
    const std::string live = nimbel::test::desktop_session().display();
    // Two display numbers nobody uses: one without a socket, and one whose
    // socket file is left over from a server that is gone.
    std::vector<int> free_numbers;
    // Stops at two numbers; the first stays without a socket and the second gets the stale one.
    for (int n = 900; n < 999 && free_numbers.size() < 2; ++n) {
        // A number counts as free only if both its socket and its lock file are absent, as an X
        // server marks its number with either.
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
            !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
            free_numbers.push_back(n);
        }
    }
    ASSERT_EQ(free_numbers.size(), 2u);
    const std::string dead = ":" + std::to_string(free_numbers[0]);
    const std::string stale = ":" + std::to_string(free_numbers[1]);
    const std::string stale_path = "/tmp/.X11-unix/X" + std::to_string(free_numbers[1]);
    {
        // Binding creates the socket file, and closing the descriptor does not remove it. Nothing
        // ever listens, so the path exists but a connection to it is refused.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying one byte less than the array holds keeps the final zero from the initializer.
        std::strncpy(address.sun_path, stale_path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    // This test puts no socket under this directory, so the default Wayland name finds nothing
    // there and a compositor on the host can't affect the rows.
    const std::string runtime_dir = (nimbel::test::desktop_session().root() / "no-wayland-here").string();
    const struct {
        const char* name;
        std::optional<std::string> gdk_backend;
        std::optional<std::string> display;
    } cases[] = {
        {"x11, live display", "x11", live},
        {"any backend, live X display", std::nullopt, live},
        {"x11, dead display", "x11", dead},
        {"x11, no DISPLAY", "x11", std::nullopt},
        {"x11, a socket left by a server that is gone", "x11", stale},
        {"wayland only, no compositor, live X display", "wayland", live},
        {"any backend, nothing", std::nullopt, std::nullopt},
    };
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables must be in place before the child starts, so that it and the probe judge
        // the same environment.
        set_or_unset("GDK_BACKEND", c.gdk_backend);
        set_or_unset("DISPLAY", c.display);
        // What GTK says, in a child so that its display stays unopened here.
        nimbel::test::ChildProcess toolkit({"/bin/sh", "-c", "exec \"$0\"", NIMBEL_GTK_OPENS_DISPLAY}, {},
                                           nimbel::test::desktop_session().root());
        const auto status = toolkit.wait_exit(std::chrono::seconds(60));
        ASSERT_TRUE(status.has_value());
        // The rows carry no expected answer: GTK's exit status supplies it, with zero meaning that
        // a display was opened.
        EXPECT_EQ(display_reachable(), *status == 0);
    }
    ::setenv("DISPLAY", live.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    // The file outlives its descriptor; left behind, it would make the search above skip this
    // number on the next run.
    std::filesystem::remove(stale_path);
}

}  // namespace
}  // namespace nimbel::platform::gtk
