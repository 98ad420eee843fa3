// The display probe against a real Xvfb: it says yes exactly where GTK
// itself would find a display.
#include "src/platform/gtk/display_probe.h"

#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/platform/gtk_test_support.h"

namespace nimbel::platform::gtk {
namespace {

const auto* const desktop = ::testing::AddGlobalTestEnvironment(new nimbel::test::DesktopEnvironment);

void set_or_unset(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

TEST(DisplayProbe, BackendsFollowGdkBackendInGdksOrder) {
    using B = DisplayBackend;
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

TEST(DisplayProbe, SaysYesWhereTheToolkitFindsADisplay) {
    const std::string live = nimbel::test::desktop_session().display();
    std::string dead = ":999";
    for (int n = 900; n < 999; ++n) {
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
            !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
            dead = ":" + std::to_string(n);
            break;
        }
    }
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
        {"wayland only, no compositor, live X display", "wayland", live},
        {"any backend, nothing", std::nullopt, std::nullopt},
    };
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_or_unset("GDK_BACKEND", c.gdk_backend);
        set_or_unset("DISPLAY", c.display);
        // What GTK says, in a child so that its display stays unopened here.
        nimbel::test::ChildProcess toolkit({"/bin/sh", "-c", "exec \"$0\"", NIMBEL_GTK_OPENS_DISPLAY}, {},
                                           nimbel::test::desktop_session().root());
        const auto status = toolkit.wait_exit(std::chrono::seconds(60));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(display_reachable(), *status == 0);
    }
    ::setenv("DISPLAY", live.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
}

}  // namespace
}  // namespace nimbel::platform::gtk
