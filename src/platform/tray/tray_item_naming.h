#pragma once

// How the tray facility names its status-notifier item, and how a tray host's
// list of registered items is read back. Plain strings, no GTK.

#include <string>
#include <string_view>

namespace nimbel::platform {

// The item id for the `serial`-th icon a process builds (1 for the first):
// the application identifier itself, so that a tray host that remembers
// items by id (shown or hidden, their place) finds the same item at every
// start; later icons of the same process get "-2", "-3"... since a closed one
// stays exported under its id. Without an identifier, "nimbel-tray".
std::string tray_item_id(std::string_view application_id, int serial);

// The object path under which the indicator library exports an item: its id
// with every character but ASCII letters and digits made an underscore.
std::string tray_item_path(std::string_view id);

// Whether `entry`, one string of a host's RegisteredStatusNotifierItems,
// names the item exported by the connection `bus_name` at `path`. Hosts list
// an item as the bus name followed by the path (":1.7/org/..."), as the bus
// name, "@" and the path (":1.7@/org/...", GNOME Shell's AppIndicator
// extension), or as the bus name alone.
bool host_entry_names_item(std::string_view entry, std::string_view bus_name, std::string_view path);

}  // namespace nimbel::platform
