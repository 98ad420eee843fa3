#pragma once

// Where the installed program's resources are, worked out from the running
// executable and the environment. Plain code: the filesystem probes and the
// environment are handed in, so the rule can be checked without installing
// anything.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbel::platform {

struct ResourceDirInputs {
    // Real path of the running executable; empty when it cannot be read.
    std::filesystem::path executable;
    // The environment variables "APPIMAGE" (path of the image file) and
    // "APPDIR" (where the image is mounted), when set.
    std::optional<std::string> appimage;
    std::optional<std::string> appdir;
    // True when the path names an existing directory.
    std::function<bool(const std::filesystem::path&)> is_directory;
    // Canonical form of an existing path; nothing when it cannot be resolved.
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> canonical;
};

// The first that applies:
//  1. <executable's directory>/../lib/<product>, when it is a directory,
//     in canonical form;
//  2. running from an AppImage: <APPDIR>/usr/lib/<product>;
//  3. /usr/lib/<product>.
std::filesystem::path resolve_resource_dir(std::string_view product_name, const ResourceDirInputs& inputs);

// The inputs of the running process: /proc/self/exe, the real environment
// and the real filesystem.
ResourceDirInputs current_process_resource_inputs();

}  // namespace nimbel::platform
