#include "src/common/installed_file.h"

#include <system_error>

namespace nimbel {

std::optional<std::filesystem::path> find_installed_file(const std::filesystem::path& resource_dir,
                                                         std::string_view name, const std::filesystem::path& built,
                                                         bool (*usable)(const std::filesystem::path&)) {
    if (!resource_dir.empty()) {
        if (auto installed = resource_dir / name; usable(installed)) return installed;
    }
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        auto beside = self.parent_path() / name;
        if (usable(beside)) return beside;
    }
    if (!built.empty() && usable(built)) return built;
    return std::nullopt;
}

}  // namespace nimbel
