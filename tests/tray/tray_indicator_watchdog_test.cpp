// The tray icon's registration watchdog against a stand-in tray host that
// can lose a registration: the item is registered again until the host lists
// it, and always as the one item it is.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/platform/tray/tray_icon.h"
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
    for (int i = 0; i < 16 * 16; ++i) image.pixels.insert(image.pixels.end(), {40, 90, 200, 255});
    return nimbel::testing::png_bytes(image);
}

std::shared_ptr<TrayIcon> build_icon(std::chrono::milliseconds grace, std::vector<std::string>& clicks) {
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
    settings.on_menu_event = [&clicks](const std::string& id) { clicks.push_back(id); };
    settings.registration_grace = grace;
    auto built = TrayIcon::build(std::move(settings));
    EXPECT_TRUE(built) << built.error();
    return built ? built.value() : nullptr;
}

TEST(TrayRegistrationWatchdog, ALostFirstRegistrationIsRegisteredAgainAndThenWorks) {
    TrayDesktop& desktop = TrayDesktop::get();
    desktop.lose_next_registration();
    std::vector<std::string> clicks;
    auto icon = build_icon(1s, clicks);
    ASSERT_TRUE(icon);

    const std::string lost = desktop.next_host_line();
    ASSERT_EQ(lost.rfind("lost ", 0), 0u) << lost;

    // The host never lists the item; the watchdog registers it again, under
    // the same path and id.
    const auto item = desktop.next_registration(60s);
    ASSERT_TRUE(item) << "the item was not registered again";
    // Once, or more when the library's own race kept it from registering
    // at all.
    const int repeats = icon->repeated_registrations();
    EXPECT_GE(repeats, 1);
    EXPECT_EQ(lost, "lost " + item->bus_name + " " + item->path) << "the same item, registered again";
    EXPECT_EQ(desktop.string_property(*item, "Id"), icon->id());
    EXPECT_EQ(desktop.string_property(*item, "Status"), "Active");
    EXPECT_FALSE(desktop.string_property(*item, "IconName").empty());

    // Its menu is the same three items and reaches the handler.
    const auto layout = desktop.menu_layout_of_size(*item, 3);
    ASSERT_EQ(layout.size(), 3u);
    EXPECT_EQ(layout[0].label, "Открыть окно");
    ASSERT_TRUE(desktop.click(*item, layout[0].id));
    EXPECT_TRUE(iterate_until([&] { return !clicks.empty(); }, 10s));
    EXPECT_EQ(clicks, std::vector<std::string>{"open"});

    // Once listed, it is left alone: several grace periods pass without
    // another registration.
    iterate_until([] { return false; }, 4s);
    EXPECT_EQ(icon->repeated_registrations(), repeats);
    icon->close();
}

TEST(TrayRegistrationWatchdog, AListedItemIsNeverRegisteredAgain) {
    TrayDesktop& desktop = TrayDesktop::get();
    std::vector<std::string> clicks;
    auto icon = build_icon(500ms, clicks);
    ASSERT_TRUE(icon);
    ASSERT_TRUE(desktop.next_registration(60s));
    // Counted once the host lists the item (not 0 when the library's own
    // race kept the first from registering).
    const int repeats = icon->repeated_registrations();
    iterate_until([] { return false; }, 3s);
    EXPECT_EQ(icon->repeated_registrations(), repeats);
    icon->close();
}

TEST(TrayRegistrationWatchdog, GivesUpOnAHostThatNeverListsTheItem) {
    TrayDesktop& desktop = TrayDesktop::get();
    for (int i = 0; i < 4; ++i) desktop.lose_next_registration();
    std::vector<std::string> clicks;
    auto icon = build_icon(300ms, clicks);
    ASSERT_TRUE(icon);
    // The first registration and three more (each lost, or never sent when
    // the library's own race struck), then no more.
    EXPECT_TRUE(iterate_until([&] { return icon->repeated_registrations() == 3; }, 30s))
        << icon->repeated_registrations();
    iterate_until([] { return false; }, 3s);
    EXPECT_EQ(icon->repeated_registrations(), 3);
    icon->close();
}

}  // namespace
}  // namespace nimbel::platform
