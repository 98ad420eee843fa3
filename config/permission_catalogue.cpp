#include "config/permission_catalogue.h"

#include <algorithm>

namespace nimbel::config {

namespace {

std::vector<ServicePermissions> make_catalogue() {
    // The named lists from here to autostart serve below as both the commands and the default set
    // of their service, so a name added to one is in the default set at once. For menu, tray and
    // notification that also grants it to local pages in the main window, through
    // build_grant_table.
    const std::vector<std::string> menu = {
        "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"};
    const std::vector<std::string> tray = {
        "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
    const std::vector<std::string> notification = {
        "batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission", "show"};
    const std::vector<std::string> event = {"emit", "emit_to", "listen", "unlisten"};
    const std::vector<std::string> image = {"from_bytes", "from_path", "new", "rgba", "size"};
    const std::vector<std::string> path = {"basename", "dirname", "extname", "is_absolute",
                                           "join", "normalize", "resolve", "resolve_directory"};
    const std::vector<std::string> resource = {"close"};
    const std::vector<std::string> autostart = {"disable", "enable", "is_enabled"};

    // Fields go by position: service, commands, default set, includes. The two middle lists have
    // the same type, so swapping them would compile and change what is granted by default. Where
    // they are written out separately, as for app, webview, window and opener, a new command stays
    // outside the default set until it is added to the second list too.
    return {
        {"core", {}, {}, {"app", "event", "image", "menu", "path", "resource", "tray", "webview", "window"}},
        {"app",
         {"app_hide", "app_show", "default_window_icon", "identifier", "name", "runtime_version",
          "set_app_theme", "version"},
         {"identifier", "name", "runtime_version", "version"},
         {}},
        {"event", event, event, {}},
        {"image", image, image, {}},
        {"menu", menu, menu, {}},
        {"path", path, path, {}},
        {"resource", resource, resource, {}},
        {"tray", tray, tray, {}},
        {"webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
          "internal_toggle_devtools", "print", "reparent", "set_webview_background_color",
          "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom",
          "webview_close", "webview_hide", "webview_position", "webview_show", "webview_size"},
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
         {}},
        {"window",
         {"available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
          "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
          "internal_toggle_maximize", "is_closable", "is_decorated", "is_focused", "is_fullscreen",
          "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
          "is_visible", "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size",
          "primary_monitor", "request_user_attention", "scale_factor", "set_always_on_bottom",
          "set_always_on_top", "set_closable", "set_cursor_grab", "set_cursor_icon",
          "set_cursor_position", "set_cursor_visible", "set_decorations", "set_focus",
          "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
          "set_maximizable", "set_min_size", "set_minimizable", "set_position", "set_resizable",
          "set_shadow", "set_size", "set_skip_taskbar", "set_theme", "set_title", "show",
          "start_dragging", "start_resize_dragging", "theme", "title", "toggle_maximize",
          "unmaximize", "unminimize"},
         {"available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_closable", "is_decorated",
          "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
          "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "theme", "title"},
         {}},
        {"notification", notification, notification, {}},
        {"opener", {"open_path", "open_url", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"}, {}},
        {"autostart", autostart, autostart, {}},
    };
}

// Appends to the output without clearing it, the service's own names first. Visited services are
// not recorded, so includes must not form a cycle, and a service reached by two paths would add
// its names twice.
void collect_defaults(const ServicePermissions& service, std::vector<std::string>& out) {
    for (const auto& command : service.default_set) out.push_back(command_name(service.service, command));
    // For "core" the loop above adds nothing; the first name comes from "app" and is
    // "plugin:app|identifier". An include that names no entry is skipped silently, so its spelling
    // must match exactly.
    for (const auto& included : service.includes) {
        if (const auto* inner = find_service(included)) collect_defaults(*inner, out);
    }
}

}  // namespace

const std::vector<ServicePermissions>& permission_catalogue() {
    // The language runs this initialiser once, even when threads arrive together. make_catalogue
    // must not call this function or find_service, since entering the initialisation again is
    // undefined.
    static const std::vector<ServicePermissions> catalogue = make_catalogue();
    return catalogue;
}

const ServicePermissions* find_service(std::string_view service) {
    const auto& catalogue = permission_catalogue();
    const auto it = std::ranges::find(catalogue, service, &ServicePermissions::service);
    return it == catalogue.end() ? nullptr : &*it;
}

// Joins the parts without checking that either exists. The grant table uses this spelling as its
// key and looks it up exactly, so a change of format here changes which requests match.
std::string command_name(std::string_view service, std::string_view command) {
    std::string name = "plugin:";
    name.append(service).append("|").append(command);
    return name;
}

std::optional<std::vector<std::string>> default_commands(std::string_view service) {
    const auto* found = find_service(service);
    // No value means an unknown service; an empty vector would mean a known one whose default set
    // has no names.
    if (found == nullptr) return std::nullopt;
    std::vector<std::string> out;
    collect_defaults(*found, out);
    return out;
}

}  // namespace nimbel::config
