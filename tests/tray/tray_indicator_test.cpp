// The tray facility for real: a GTK menu and an indicator icon on an Xvfb
// display, registered with a stand-in tray host on a private session bus.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "src/platform/tray/tray_icon.h"
#include "src/platform/tray/tray_menu.h"
#include "tests/tray/tray_indicator_desktop.h"
#include "tests/tray/png_file.h"

namespace nimbel::platform {
namespace {

using nimbel::testing::iterate_until;
using nimbel::testing::MenuEntry;
using nimbel::testing::TrayDesktop;

// Drives the tray icon from outside, as a panel would. The fixture builds a menu and an icon,
// waits until the host has seen the item register, then reads its properties and sends it clicks
// over the bus at the registered name and path. The item answers from the main context of this
// same thread, so tests wait by running that context, and a picture change from a second thread
// completes only while it runs. The library and menu tests at the end stop at creation and
// register no item.
RgbaImage solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    RgbaImage image;
    image.width = width;
    image.height = height;
    for (int i = 0; i < width * height; ++i) image.pixels.insert(image.pixels.end(), {r, g, b, a});
    return image;
}

using nimbel::testing::png_bytes;
using nimbel::testing::read_png;

// Throws when the directory is gone, so the test of removal asks for existence instead.
std::size_t file_count(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// One tray icon with the shell's three items, registered with the host.
class TrayIconTest : public ::testing::Test {
protected:
    // A failed assertion inside build() leaves only build(), but the framework then skips the test
    // body and still calls TearDown.
    void SetUp() override {
        desktop = &TrayDesktop::get();
        build(false);
    }

    // The icon is null when build() failed early. Some tests have closed it already, so close() is
    // also called a second time here. It comes before the fixture's members go, because the menu
    // handler captures this.
    void TearDown() override {
        if (icon) icon->close();
    }

    void build(bool checked) {
        auto open = create_menu_item("open", "Открыть окно");
        auto toggle = create_check_menu_item("toggle_autostart", "Запускать при входе в систему", checked);
        auto quit = create_menu_item("quit", "Выход");
        ASSERT_TRUE(open && toggle && quit);
        check = toggle.value();
        auto menu = create_menu({open.value(), check, quit.value()});
        ASSERT_TRUE(menu) << menu.error();

        TrayIconSettings settings;
        settings.icon_png = normal_png;
        settings.menu = menu.value();
        settings.on_menu_event = [this](const std::string& id) {
            clicks.push_back(id);
            if (on_click) on_click(id);
        };
        auto built = TrayIcon::build(std::move(settings));
        ASSERT_TRUE(built) << built.error();
        icon = built.value();
        auto registered = desktop->next_registration();
        ASSERT_TRUE(registered) << "the item never registered with the tray host";
        item = *registered;
    }

    std::string icon_name() { return desktop->string_property(item, "IconName"); }
    // Where the host is told the picture files are.
    std::filesystem::path icon_directory() { return desktop->string_property(item, "IconThemePath"); }

    // Waits for the exported menu to show the check item's state.
    int toggle_state_eventually(int wanted) {
        // -2 means the layout did not have three entries, and differs from 0, 1 and the -1 of an
        // entry that exports no state. The last value seen is returned, so a failed comparison
        // prints it.
        int state = -2;
        iterate_until(
            [&] {
                auto layout = desktop->menu_layout(item);
                state = layout.size() == 3 ? layout[1].toggle_state : -2;
                return state == wanted;
            },
            std::chrono::seconds(10));
        return state;
    }

    TrayDesktop* desktop = nullptr;
    RgbaImage normal = solid(32, 32, 10, 120, 200);
    RgbaImage error = solid(32, 32, 220, 30, 30);
    std::vector<std::uint8_t> normal_png = png_bytes(normal);
    std::vector<std::uint8_t> error_png = png_bytes(error);
    std::shared_ptr<CheckMenuItem> check;
    std::shared_ptr<TrayIcon> icon;
    TrayDesktop::Registration item;
    std::vector<std::string> clicks;
    std::function<void(const std::string&)> on_click;
};

TEST_F(TrayIconTest, ItemShowsThePictureFromItsPrivateDirectoryAndIsActive) {
    EXPECT_EQ(desktop->string_property(item, "Status"), "Active");
    const std::filesystem::path dir = icon_directory();
    const std::string name = icon_name();
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(read_png(dir / (name + ".png")), normal);

    // The directory is ours alone and lies under XDG_RUNTIME_DIR.
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(dir.parent_path(), desktop->runtime_dir());
}

TEST_F(TrayIconTest, MenuHasExactlyTheThreeItemsInOrder) {
    // Registration comes before the menu export, so the layout may be short at first. After the
    // limit it is returned as it stands, hence the size assertion before indexing.
    const std::vector<MenuEntry> layout = desktop->menu_layout_of_size(item, 3);
    ASSERT_EQ(layout.size(), 3u);
    EXPECT_EQ(layout[0].label, "Открыть окно");
    EXPECT_EQ(layout[1].label, "Запускать при входе в систему");
    EXPECT_EQ(layout[2].label, "Выход");
    for (const MenuEntry& entry : layout) {
        EXPECT_NE(entry.type, "separator") << entry.label;
        EXPECT_TRUE(entry.visible) << entry.label;
        EXPECT_TRUE(entry.enabled) << entry.label;
        EXPECT_EQ(entry.children, 0u) << entry.label;
    }
    EXPECT_EQ(layout[0].toggle_type, "");
    EXPECT_EQ(layout[1].toggle_type, "checkmark");
    EXPECT_EQ(layout[1].toggle_state, 0);
    EXPECT_EQ(layout[2].toggle_type, "");
}

TEST_F(TrayIconTest, CheckItemBuiltCheckedIsExportedChecked) {
    icon->close();
    build(true);
    const std::vector<MenuEntry> layout = desktop->menu_layout_of_size(item, 3);
    ASSERT_EQ(layout.size(), 3u);
    EXPECT_EQ(layout[1].toggle_type, "checkmark");
    EXPECT_EQ(layout[1].toggle_state, 1);
}

TEST_F(TrayIconTest, ClicksReachTheHandlerWithTheItemIds) {
    const std::vector<MenuEntry> layout = desktop->menu_layout_of_size(item, 3);
    ASSERT_EQ(layout.size(), 3u);
    // Events carry the numeric ids of the exported layout, while the handler receives the ids
    // given at creation. Only the layout read above connects the two.
    for (const MenuEntry& entry : {layout[0], layout[2]}) ASSERT_TRUE(desktop->click(item, entry.id));
    ASSERT_TRUE(iterate_until([&] { return clicks.size() >= 2; }));
    EXPECT_EQ(clicks, (std::vector<std::string>{"open", "quit"}));
}

TEST_F(TrayIconTest, ClickingTheCheckItemChangesTheMarkOnlyThroughTheHandler) {
    const int toggle_id = desktop->menu_layout_of_size(item, 3).at(1).id;

    // A handler that leaves the mark alone: the click does not tick it.
    ASSERT_TRUE(desktop->click(item, toggle_id));
    ASSERT_TRUE(iterate_until([&] { return clicks.size() == 1; }));
    EXPECT_EQ(clicks.back(), "toggle_autostart");
    EXPECT_EQ(toggle_state_eventually(0), 0);

    // A handler that sets it: the mark shows what it set, and setting it
    // does not count as another click.
    on_click = [this, mark = false](const std::string& id) mutable {
        if (id == "toggle_autostart") (void)check->set_checked(mark = !mark);
    };
    ASSERT_TRUE(desktop->click(item, toggle_id));
    ASSERT_TRUE(iterate_until([&] { return clicks.size() == 2; }));
    EXPECT_EQ(toggle_state_eventually(1), 1);

    ASSERT_TRUE(desktop->click(item, toggle_id));
    ASSERT_TRUE(iterate_until([&] { return clicks.size() == 3; }));
    EXPECT_EQ(toggle_state_eventually(0), 0);
    EXPECT_EQ(clicks.size(), 3u);
}

TEST_F(TrayIconTest, PictureChangeFromAnotherThreadIsAppliedAndFilesAreReused) {
    const std::string first = icon_name();
    const std::filesystem::path dir = icon_directory();
    ASSERT_EQ(file_count(dir), 1u);

    auto change_from_thread = [&](const std::vector<std::uint8_t>& png) {
        std::atomic<bool> finished{false};
        Status outcome = Status::fail("not run");
        std::thread poller([&] {
            outcome = icon->set_icon_png(png);
            finished = true;
        });
        const bool returned = iterate_until([&] { return finished.load(); });
        poller.join();
        EXPECT_TRUE(returned);
        EXPECT_TRUE(outcome) << outcome.error();
    };

    change_from_thread(error_png);
    std::string second;
    ASSERT_TRUE(iterate_until([&] { return (second = icon_name()) != first; }, std::chrono::seconds(10)));
    EXPECT_EQ(read_png(dir / (second + ".png")), error);
    EXPECT_EQ(file_count(dir), 2u);

    // The same pictures again, as every poll sends them: no new files.
    change_from_thread(error_png);
    change_from_thread(normal_png);
    ASSERT_TRUE(iterate_until([&] { return icon_name() == first; }, std::chrono::seconds(10)));
    change_from_thread(std::vector<std::uint8_t>(normal_png));  // other storage, same bytes
    EXPECT_EQ(file_count(dir), 2u);

    // Same size, one pixel different: a picture of its own.
    RgbaImage almost = normal;
    almost.pixels[5] ^= 1;
    ASSERT_TRUE(icon->set_icon_png(png_bytes(almost)));  // on the GUI thread, applied at once
    EXPECT_EQ(file_count(dir), 3u);
    EXPECT_NE(icon_name(), first);
}

TEST_F(TrayIconTest, InvalidPictureIsRefusedAndTheOldOneStays) {
    const std::string first = icon_name();
    EXPECT_FALSE(icon->set_icon_png({}));
    EXPECT_EQ(icon_name(), first);
    EXPECT_EQ(file_count(icon_directory()), 1u);
}

TEST_F(TrayIconTest, CloseRemovesTheDirectoryAndReleasesAWaitingThread) {
    const std::filesystem::path dir = icon_directory();
    ASSERT_TRUE(std::filesystem::exists(dir));

    // The GUI thread is busy (not iterating) when a change comes in, and the
    // application then closes the icon: the waiting thread is let go.
    std::atomic<bool> finished{false};
    Status outcome = Status::ok();
    std::thread poller([&] {
        outcome = icon->set_icon_png(error_png);
        finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(finished.load());
    icon->close();
    const auto closed_at = std::chrono::steady_clock::now();
    while (!finished && std::chrono::steady_clock::now() - closed_at < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(finished.load());
    poller.join();
    EXPECT_FALSE(outcome);

    EXPECT_FALSE(std::filesystem::exists(dir));
    // What was queued is dropped: it neither runs nor writes a file.
    iterate_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_FALSE(icon->set_icon_png(normal_png));
}

TEST(TrayMenuTest, RefusesItemsItCannotUse) {
    TrayDesktop::get();
    auto a = create_menu_item("a", "A");
    auto b = create_check_menu_item("b", "B", false);
    ASSERT_TRUE(a && b);

    struct Foreign final : MenuItem {};
    auto foreign = create_menu({a.value(), std::make_shared<Foreign>()});
    EXPECT_FALSE(foreign);

    auto twice = create_menu({a.value(), b.value(), a.value()});
    EXPECT_FALSE(twice);

    auto first = create_menu({a.value(), b.value()});
    ASSERT_TRUE(first) << first.error();
    GList* widgets = gtk_container_get_children(GTK_CONTAINER(gtk_menu_of(*first.value())));
    EXPECT_EQ(g_list_length(widgets), 2u);
    g_list_free(widgets);
    auto second = create_menu({b.value()});
    EXPECT_FALSE(second) << "an item cannot be in two menus";
}

}  // namespace
}  // namespace nimbel::platform
