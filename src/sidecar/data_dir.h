#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/result.h"

namespace nimbel::sidecar {

// An XDG base directory: `xdg_dir` (the variable's value, XDG_DATA_HOME or
// XDG_CACHE_HOME) when it is an absolute path, else `home` (when non-empty)
// joined with `in_home` (".local/share", ".cache"). None when no home
// directory is known.
std::optional<std::filesystem::path> xdg_base_dir(std::optional<std::string_view> xdg_dir,
                                                  const std::optional<std::filesystem::path>& home,
                                                  std::string_view in_home);

// The per-user data directory: the XDG data home of this process (from
// XDG_DATA_HOME, HOME and the password database) joined with `identifier`.
Result<std::filesystem::path> app_local_data_dir(std::string_view identifier);

// What an existing data directory needs before it is used: one owned by
// another user is refused (it controls the port file and the cookies); one of
// the user's own that the group or others can reach is made private.
enum class DataDirAccess { private_already, make_private, foreign_owner };
DataDirAccess data_dir_access(unsigned owner, unsigned mode, unsigned user);

// Creates `dir` and every missing parent, each with mode 0700 (less the
// umask). An existing directory of another owner fails, with a text naming
// it; one of this user's own with group or other access is set to 0700.
Status create_data_dir(const std::filesystem::path& dir);

// data_dir / "storage" / "runtime" / "server.pid"
std::filesystem::path pid_file_for(const std::filesystem::path& data_dir);

// data_dir / "server.port"
std::filesystem::path port_file_for(const std::filesystem::path& data_dir);

}  // namespace nimbel::sidecar
