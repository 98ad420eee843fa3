#pragma once

#include <string>

#include "src/platform/application.h"

namespace nimbel::shell {

// Path resolution for the running process: the per-user data directory named
// by the identifier, and the resources directory beside the executable, in
// the AppImage or under /usr/lib.
class SystemPathResolver final : public platform::PathResolver {
public:
    SystemPathResolver(std::string identifier, std::string product_name);

    Result<std::filesystem::path> app_local_data_dir() const override;
    Result<std::filesystem::path> resource_dir() const override;

private:
    std::string identifier_;
    std::string product_name_;
};

}  // namespace nimbel::shell
