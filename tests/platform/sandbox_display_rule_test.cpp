#include "src/platform/gtk/sandbox_display_rule.h"

#include <gtest/gtest.h>

#include <set>

namespace nimbel::platform::gtk {
namespace {

// The runtime directory used by most Wayland rows. It has no trailing slash; the row that needs
// one spells the path out.
constexpr const char* run = "/run/user/1000";

struct DisplayCase {
    const char* name;
    DisplayKind kind;
    std::optional<std::string> wayland_display;
    std::optional<std::string> runtime_dir;
    std::optional<std::string> x11_display;
    // Existing socket paths, matched as exact strings. The rule therefore has to ask in plain
    // form: "/run/user/1000//nested/./wayland-1" is found only when looked up as
    // "/run/user/1000/nested/wayland-1".
    std::set<std::string> sockets;
    bool reachable;
    // nullopt means the variable is left as it is, which also covers a name that was unset to
    // begin with.
    std::optional<std::string> new_wayland_display;  // what WAYLAND_DISPLAY becomes
    // The default lets reachable rows leave the field out, since their reason is not compared.
    const char* reason = "";                          // the reason's text, when unreachable
};

TEST(SandboxDisplayRule, TheSandboxIsUsedOnlyWhereItsWebProcessReachesTheDisplay) {
    // Rows that refuse a Wayland socket for its location still list it as existing, so the refusal
    // cannot come from a missing file. The sibling row "/run/user/10000" starts with the text
    // "/run/user/1000", so a plain prefix comparison would accept it wrongly. For X11, ":12.0"
    // must lead to socket X12 with the screen number dropped, while the TCP rows list no socket
    // and must still pass.
    const DisplayCase cases[] = {
        {"wayland, relative name under the runtime directory", DisplayKind::wayland, "wayland-1", run, std::nullopt,
         {"/run/user/1000/wayland-1"}, true, std::nullopt},
        {"wayland, relative name in a subdirectory", DisplayKind::wayland, "nested/wayland-1", run, std::nullopt,
         {"/run/user/1000/nested/wayland-1"}, true, std::nullopt},
        {"wayland, no name: the client library's default", DisplayKind::wayland, std::nullopt, run, std::nullopt,
         {"/run/user/1000/wayland-0"}, true, std::nullopt},
        {"wayland, absolute path inside the runtime directory is made relative", DisplayKind::wayland,
         "/run/user/1000/wayland-1", run, std::nullopt, {"/run/user/1000/wayland-1"}, true, "wayland-1"},
        {"wayland, absolute path inside, runtime directory given with a trailing slash", DisplayKind::wayland,
         "/run/user/1000//nested/./wayland-1", "/run/user/1000/", std::nullopt,
         {"/run/user/1000/nested/wayland-1"}, true, "nested/wayland-1"},
        {"wayland, relative name with a detour is shared in its plain form", DisplayKind::wayland,
         "nested/../wayland-1", run, std::nullopt, {"/run/user/1000/wayland-1"}, true, "wayland-1"},
        {"wayland, absolute path outside the runtime directory", DisplayKind::wayland, "/tmp/weston/wayland-1", run,
         std::nullopt, {"/tmp/weston/wayland-1"}, false, std::nullopt,
         "the Wayland socket /tmp/weston/wayland-1 lies outside XDG_RUNTIME_DIR"},
        {"wayland, absolute path in a sibling that shares the prefix", DisplayKind::wayland,
         "/run/user/10000/wayland-1", run, std::nullopt, {"/run/user/10000/wayland-1"}, false, std::nullopt,
         "the Wayland socket /run/user/10000/wayland-1 lies outside XDG_RUNTIME_DIR"},
        {"wayland, absolute path that climbs out of the runtime directory", DisplayKind::wayland,
         "/run/user/1000/../wayland-1", run, std::nullopt, {"/run/user/wayland-1"}, false, std::nullopt,
         "the Wayland socket /run/user/1000/../wayland-1 lies outside XDG_RUNTIME_DIR"},
        {"wayland, relative name that climbs out of the runtime directory", DisplayKind::wayland, "../wayland-1", run,
         std::nullopt, {"/run/user/wayland-1"}, false, std::nullopt,
         "the Wayland socket ../wayland-1 lies outside XDG_RUNTIME_DIR"},
        {"wayland, the runtime directory itself as the socket", DisplayKind::wayland, "/run/user/1000", run,
         std::nullopt, {"/run/user/1000"}, false, std::nullopt,
         "the Wayland socket /run/user/1000 lies outside XDG_RUNTIME_DIR"},
        {"wayland, no socket under the name", DisplayKind::wayland, "wayland-1", run, std::nullopt, {}, false,
         std::nullopt, "no Wayland socket at /run/user/1000/wayland-1"},
        {"wayland, no runtime directory", DisplayKind::wayland, "/tmp/wayland-1", std::nullopt, std::nullopt,
         {"/tmp/wayland-1"}, false, std::nullopt,
         "XDG_RUNTIME_DIR is not set to an absolute path, so the Wayland socket cannot be shared"},
        {"wayland, a relative runtime directory", DisplayKind::wayland, "wayland-1", "run", std::nullopt,
         {"run/wayland-1"}, false, std::nullopt,
         "XDG_RUNTIME_DIR is not set to an absolute path, so the Wayland socket cannot be shared"},
        {"x11, local display", DisplayKind::x11, std::nullopt, run, ":5", {"/tmp/.X11-unix/X5"}, true, std::nullopt},
        {"x11, local display with a screen", DisplayKind::x11, std::nullopt, run, ":12.0", {"/tmp/.X11-unix/X12"},
         true, std::nullopt},
        {"x11, local display without its socket file", DisplayKind::x11, std::nullopt, run, ":5", {}, false,
         std::nullopt, "no X11 socket at /tmp/.X11-unix/X5"},
        {"x11, TCP display of another host", DisplayKind::x11, std::nullopt, run, "remote.example:0", {}, true,
         std::nullopt},
        {"x11, TCP display forwarded to this host", DisplayKind::x11, std::nullopt, run, "localhost:10.0", {}, true,
         std::nullopt},
        {"x11, Wayland settings present do not matter", DisplayKind::x11, "/tmp/weston/wayland-1", run, ":5",
         {"/tmp/.X11-unix/X5"}, true, std::nullopt},
        {"x11, a socket path display", DisplayKind::x11, std::nullopt, run, "/tmp/launch/org.x:0", {}, false,
         std::nullopt, "DISPLAY /tmp/launch/org.x:0 names no display the sandbox can reach"},
        {"x11, no display number", DisplayKind::x11, std::nullopt, run, ":x", {}, false, std::nullopt,
         "DISPLAY :x names no display the sandbox can reach"},
        {"x11, no DISPLAY", DisplayKind::x11, std::nullopt, run, std::nullopt, {}, false, std::nullopt,
         "DISPLAY is not set"},
        {"another kind of display", DisplayKind::other, "wayland-1", run, ":5",
         {"/run/user/1000/wayland-1", "/tmp/.X11-unix/X5"}, false, std::nullopt,
         "the display is neither Wayland nor X11"},
    };
    for (const DisplayCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The fields are filled by position, so their order here has to follow the declaration of
        // DisplaySettings. The callback may hold the row by reference because the settings live
        // for one turn of the loop.
        DisplaySettings settings{c.kind, c.wayland_display, c.runtime_dir, c.x11_display,
                                 [&c](const std::string& path) { return c.sockets.count(path) != 0; }};
        const SandboxDisplayVerdict verdict = sandbox_display_verdict(settings);
        // The verdict carries a reason exactly when the display is out of reach, so an absent
        // reason means reachable. An unexpected reason is printed with the failure.
        EXPECT_EQ(!verdict.unreachable.has_value(), c.reachable) << verdict.unreachable.value_or("");
        if (!c.reachable) {
            // Falling back to "" turns a missing reason into an ordinary mismatch instead of an
            // exception that would end the remaining rows.
            EXPECT_EQ(verdict.unreachable.value_or(""), c.reason);
        }
        // Compared for unreachable rows too: a refusal must not come with a new name.
        EXPECT_EQ(verdict.wayland_display, c.new_wayland_display);
    }
}

TEST(SandboxDisplayRule, TheSandboxTakesOnlyARuntimeDirectoryItsSocketsAndBusAddressesFit) {
    const std::string longest = "/" + std::string(max_sandbox_runtime_dir_bytes - 1, 'r');
    struct Case {
        std::string dir;
        const char* reason;  // empty: usable
    };
    const Case cases[] = {
        {"/run/user/1000", ""},
        {"/home/a-b_c.d/*run", ""},
        {longest, ""},
        {longest + "r", "is too long for its sockets (80 bytes, at most 79)"},
        {"/home/user/my dir/run", "has characters that bus addresses escape"},
        {"/run/user/1000,guid=1", "has characters that bus addresses escape"},
        {"/run/user/%20", "has characters that bus addresses escape"},
        {"/run/\\user", "has characters that bus addresses escape"},
        {"/run/\xd0\xb9", "has characters that bus addresses escape"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        const auto problem = sandbox_runtime_dir_problem(c.dir);
        if (*c.reason == '\0') {
            EXPECT_FALSE(problem) << *problem;
        } else {
            ASSERT_TRUE(problem);
            EXPECT_EQ(*problem, "the runtime directory " + c.dir + " " + c.reason);
        }
    }
}

}  // namespace
}  // namespace nimbel::platform::gtk
