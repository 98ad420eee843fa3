#include "src/main/system_path_resolver.h"

#include <system_error>

#include "src/common/environment.h"
#include "src/sidecar/data_dir.h"

namespace nimbel::shell {

namespace {

bool is_set(const std::optional<std::string>& value) { return value.has_value() && !value->empty(); }

}  // namespace

std::filesystem::path resolve_resource_dir(std::string_view product_name, const ResourceDirInputs& inputs) {
    const std::string product(product_name);

    if (!inputs.executable.empty() && inputs.is_directory && inputs.canonical) {
        const auto beside = inputs.executable.parent_path() / ".." / "lib" / product;
        if (inputs.is_directory(beside)) {
            if (auto canonical = inputs.canonical(beside)) return *canonical;
        }
    }

    if (is_set(inputs.appimage) && is_set(inputs.appdir)) {
        return std::filesystem::path(*inputs.appdir + "/usr/lib/" + product);
    }

    return std::filesystem::path("/usr/lib/" + product);
}

ResourceDirInputs current_process_resource_inputs() {
    ResourceDirInputs inputs;
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) inputs.executable = std::move(executable);
    inputs.appimage = environment_value("APPIMAGE");
    inputs.appdir = environment_value("APPDIR");
    inputs.is_directory = [](const std::filesystem::path& path) {
        std::error_code ec;
        return std::filesystem::is_directory(path, ec);
    };
    inputs.canonical = [](const std::filesystem::path& path) -> std::optional<std::filesystem::path> {
        std::error_code ec;
        auto canonical = std::filesystem::canonical(path, ec);
        if (ec) return std::nullopt;
        return canonical;
    };
    return inputs;
}

SystemPathResolver::SystemPathResolver(std::string identifier, std::string product_name)
    : identifier_(std::move(identifier)), product_name_(std::move(product_name)) {}

Result<std::filesystem::path> SystemPathResolver::app_local_data_dir() const {
    return sidecar::app_local_data_dir(identifier_);
}

Result<std::filesystem::path> SystemPathResolver::resource_dir() const {
    return Result<std::filesystem::path>::ok(resolve_resource_dir(product_name_, current_process_resource_inputs()));
}

}  // namespace nimbel::shell
