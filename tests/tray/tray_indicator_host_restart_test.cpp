// The tray icon against stand-in tray hosts that list items in each of the
// forms real hosts use, and against a host that restarts and drops the
// registration the indicator library sends it: one item, registered again
// only when the host does not list it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "src/platform/tray/tray_icon.h"
#include "src/platform/tray/tray_item_naming.h"
#include "src/platform/tray/tray_menu.h"
#include "tests/tray/png_file.h"
#include "tests/tray/tray_indicator_desktop.h"

namespace nimbel::platform {
namespace {

using namespace std::chrono_literals;
using nimbel::testing::iterate_until;
using nimbel::testing::TrayDesktop;

std::vector<std::uint8_t> picture() {
    RgbaImage image;
    image.width = image.height = 16;
    for (int i = 0; i < 16 * 16; ++i) image.pixels.insert(image.pixels.end(), {200, 90, 40, 255});
    return nimbel::testing::png_bytes(image);
}

std::shared_ptr<TrayIcon> build_icon(std::chrono::milliseconds grace) {
    auto open = create_menu_item("open", "Открыть окно");
    auto toggle = create_check_menu_item("toggle_autostart", "Запускать при входе в систему", false);
    auto quit = create_menu_item("quit", "Выход");
    EXPECT_TRUE(open && toggle && quit);
    auto menu = create_menu({open.value(), toggle.value(), quit.value()});
    EXPECT_TRUE(menu) << menu.error();
    const std::vector<std::uint8_t> png = picture();
    TrayIconSettings settings;
    settings.icon_png = png;
    settings.menu = menu.value();
    settings.application_id = "ru.nimbel.desktop";
    settings.registration_grace = grace;
    auto built = TrayIcon::build(std::move(settings));
    EXPECT_TRUE(built) << built.error();
    return built ? built.value() : nullptr;
}

// Entries of the host's list that end in `path` (whatever the form).
std::size_t listed_with_path(const std::vector<std::string>& items, const std::string& path) {
    return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [&](const std::string& entry) {
        return entry.size() > path.size() && entry.compare(entry.size() - path.size(), path.size(), path) == 0;
    }));
}

TEST(TrayHostForms, AnItemListedInAnyFormIsLeftAlone) {
    TrayDesktop& desktop = TrayDesktop::get();
    struct Case {
        const char* listing;
        bool shows_path;
    };
    for (const Case c : {Case{"at", true}, Case{"slash", true}, Case{"name", false}}) {
        SCOPED_TRACE(c.listing);
        desktop.restart_host({"--listing", c.listing});
        auto icon = build_icon(300ms);
        ASSERT_TRUE(icon);
        const std::string path = tray_item_path(icon->id());
        const std::string line = desktop.next_host_line_about(path);
        ASSERT_EQ(line.rfind("registered ", 0), 0u) << line;

        // Many grace periods: an item its host lists is never registered
        // again, and the host lists it once.
        iterate_until([] { return false; }, 4s);
        EXPECT_EQ(icon->repeated_registrations(), 0);
        if (c.shows_path) {
            EXPECT_EQ(listed_with_path(desktop.host_items(), path), 1u);
        }
        icon->close();
    }
}

TEST(TrayHostRestart, ARestartedHostThatDropsTheRegistrationGetsItAgain) {
    TrayDesktop& desktop = TrayDesktop::get();
    for (const char* listing : {"at", "slash"}) {
        SCOPED_TRACE(listing);
        desktop.restart_host({"--listing", listing});
        auto icon = build_icon(1s);
        ASSERT_TRUE(icon);
        const std::string path = tray_item_path(icon->id());
        ASSERT_EQ(desktop.next_host_line_about(path).rfind("registered ", 0), 0u);
        const int repeats_at_start = icon->repeated_registrations();

        // The panel restarts and loses what the library sends it at once.
        desktop.restart_host({"--listing", listing, "--lose", path});
        const std::string lost = desktop.next_host_line_about(path);
        ASSERT_EQ(lost.rfind("lost ", 0), 0u) << lost;
        const std::string again = desktop.next_host_line_about(path);
        ASSERT_EQ(again.rfind("registered ", 0), 0u) << again;
        EXPECT_EQ(again.substr(again.find(' ')), lost.substr(lost.find(' '))) << "the same item, registered again";
        EXPECT_TRUE(iterate_until([&] { return listed_with_path(desktop.host_items(), path) == 1; }, 30s));
        EXPECT_EQ(icon->repeated_registrations(), repeats_at_start + 1);

        // Listed now: left alone.
        iterate_until([] { return false; }, 3s);
        EXPECT_EQ(icon->repeated_registrations(), repeats_at_start + 1);
        EXPECT_EQ(listed_with_path(desktop.host_items(), path), 1u);
        icon->close();
    }
}

}  // namespace
}  // namespace nimbel::platform
