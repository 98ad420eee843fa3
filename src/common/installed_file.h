#pragma once

// Finds one of the program's own installed files by name: in the resource
// directory, else beside the running executable, else at `built` (the build
// tree's copy, for test builds; empty: none).

#include <filesystem>
#include <optional>
#include <string_view>

namespace nimbel {

// `usable` says whether a candidate will do (say, that it is executable).
std::optional<std::filesystem::path> find_installed_file(const std::filesystem::path& resource_dir,
                                                         std::string_view name, const std::filesystem::path& built,
                                                         bool (*usable)(const std::filesystem::path&));

}  // namespace nimbel
