#pragma once

// Where the shell's files are for the running process: the per-user data
// directory named by the identifier, and the installed program's resources,
// worked out from the running executable and the environment by a plain rule
// whose filesystem probes and environment are handed in, so that it can be
// checked without installing anything.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/platform/application.h"

namespace nimbel::shell {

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

class SystemPathResolver final : public platform::PathResolver {
public:
    SystemPathResolver(std::string identifier, std::string product_name);

    Result<std::filesystem::path> app_local_data_dir() const override;
    // resolve_resource_dir for the running process.
    Result<std::filesystem::path> resource_dir() const override;

private:
    std::string identifier_;
    std::string product_name_;
};

}  // namespace nimbel::shell
