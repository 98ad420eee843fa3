#include "src/main/system_path_resolver.h"

#include "src/platform/app/resource_dir_rule.h"
#include "src/sidecar/data_dir.h"

namespace nimbel::shell {

SystemPathResolver::SystemPathResolver(std::string identifier, std::string product_name)
    : identifier_(std::move(identifier)), product_name_(std::move(product_name)) {}

Result<std::filesystem::path> SystemPathResolver::app_local_data_dir() const {
    return sidecar::app_local_data_dir(identifier_);
}

Result<std::filesystem::path> SystemPathResolver::resource_dir() const {
    using platform::current_process_resource_inputs;
    using platform::resolve_resource_dir;
    return Result<std::filesystem::path>::ok(resolve_resource_dir(product_name_, current_process_resource_inputs()));
}

}  // namespace nimbel::shell
