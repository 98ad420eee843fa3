#pragma once

// The permission catalogue: for each service the shell knows, the commands it
// offers and its default permission set. Grants could be drawn from it; the
// program's own table takes the default sets of three services.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbel::config {

struct ServicePermissions {
    std::string service;                    // "menu", "notification", "core", ...
    std::vector<std::string> commands;      // bare command names
    std::vector<std::string> default_set;   // bare names of the default permission set
    std::vector<std::string> includes;      // services whose default sets are part of this one
};

// Thirteen services: the core set and its application, event, image, menu,
// path, resource, tray, web view and window services; notification; URL
// opener; autostart.
const std::vector<ServicePermissions>& permission_catalogue();

const ServicePermissions* find_service(std::string_view service);

// "plugin:" + service + "|" + command
std::string command_name(std::string_view service, std::string_view command);

// Full command names of a service's default permission set, with those of the
// services it includes; nothing for an unknown service.
std::optional<std::vector<std::string>> default_commands(std::string_view service);

}  // namespace nimbel::config
