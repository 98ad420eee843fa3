/*
 * Pure string work: derives an item's id, turns an id into its object path, and matches a host's
 * list entry against a bus name and path.
 */
#include "src/platform/tray/tray_item_naming.h"

namespace nimbel::platform {

std::string tray_item_id(std::string_view application_id, int serial) {
    std::string id = application_id.empty() ? std::string("nimbel-tray") : std::string(application_id);
    if (serial > 1) id += "-" + std::to_string(serial);
    return id;
}

std::string tray_item_path(std::string_view id) {
    std::string clean(id);
    for (char& c : clean) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!keep) c = '_';
    }
    return "/org/ayatana/NotificationItem/" + clean;
}

bool host_entry_names_item(std::string_view entry, std::string_view bus_name, std::string_view path) {
    if (bus_name.empty() || !entry.starts_with(bus_name)) return false;
    // With bus name ":1.7", the entry ":1.70/org/x" passes the prefix test too, but the rest,
    // "0/org/x", differs from the path and is refused.
    std::string_view rest = entry.substr(bus_name.size());
    if (rest.empty()) return true;
    if (rest.front() == '@') rest.remove_prefix(1);
    return !path.empty() && rest == path;
}

}  // namespace nimbel::platform
