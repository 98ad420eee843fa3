// The tray item's id and path, and the forms in which tray hosts list it.

#include <gtest/gtest.h>

#include <string>

#include "src/platform/tray/tray_item_naming.h"

namespace nimbel::platform {
namespace {

TEST(TrayItemId, IsTheApplicationIdentifierWhateverTheProcess) {
    struct Case {
        const char* application_id;
        int serial;
        const char* id;
        const char* path;
    };
    const Case cases[] = {
        {"ru.nimbel.desktop", 1, "ru.nimbel.desktop", "/org/ayatana/NotificationItem/ru_nimbel_desktop"},
        {"ru.nimbel.desktop", 2, "ru.nimbel.desktop-2", "/org/ayatana/NotificationItem/ru_nimbel_desktop_2"},
        {"ru.nimbel.desktop", 11, "ru.nimbel.desktop-11", "/org/ayatana/NotificationItem/ru_nimbel_desktop_11"},
        {"", 1, "nimbel-tray", "/org/ayatana/NotificationItem/nimbel_tray"},
        {"", 3, "nimbel-tray-3", "/org/ayatana/NotificationItem/nimbel_tray_3"},
        {"ру.приложение", 1, "ру.приложение", "/org/ayatana/NotificationItem/_________________________"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.application_id) + " #" + std::to_string(c.serial));
        const std::string id = tray_item_id(c.application_id, c.serial);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(tray_item_path(id), c.path);
    }
}

TEST(TrayHostListing, EveryFormAHostListsTheItemInCounts) {
    const std::string name = ":1.7";
    const std::string path = "/org/ayatana/NotificationItem/ru_nimbel_desktop";
    struct Case {
        std::string entry;
        bool names_item;
    };
    const Case cases[] = {
        // bus name and path: Plasma, xfce4-panel, LXQt, waybar
        {":1.7/org/ayatana/NotificationItem/ru_nimbel_desktop", true},
        // bus name, "@", path: GNOME Shell's AppIndicator extension
        {":1.7@/org/ayatana/NotificationItem/ru_nimbel_desktop", true},
        // the bus name alone
        {":1.7", true},
        // another connection whose name starts with ours
        {":1.70/org/ayatana/NotificationItem/ru_nimbel_desktop", false},
        {":1.70@/org/ayatana/NotificationItem/ru_nimbel_desktop", false},
        {":1.70", false},
        // our connection, another item
        {":1.7/org/ayatana/NotificationItem/ru_nimbel_desktop_2", false},
        {":1.7@/org/ayatana/NotificationItem/other", false},
        {":1.7/StatusNotifierItem", false},
        // a separator with nothing after it, or not one hosts use
        {":1.7@", false},
        {":1.7:/org/ayatana/NotificationItem/ru_nimbel_desktop", false},
        {":1.7@@/org/ayatana/NotificationItem/ru_nimbel_desktop", false},
        // another item's path, listed without a bus name
        {"/org/ayatana/NotificationItem/ru_nimbel_desktop", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(host_entry_names_item(c.entry, name, path), c.names_item);
    }
    // Without a bus name of our own nothing is ours.
    EXPECT_FALSE(host_entry_names_item("", "", path));
    EXPECT_FALSE(host_entry_names_item(path, "", path));
}

}  // namespace
}  // namespace nimbel::platform
