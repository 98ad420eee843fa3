#include "src/sidecar/data_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/common/environment.h"

namespace nimbel::sidecar {
namespace {

// Returns 0 or an errno value. It tries the full path first and climbs only on ENOENT: for /a/b/c
// with only /a present, c fails, b is made, then c is tried again.
int make_directories(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return 0;
    int error = errno;
    if (error == ENOENT) {
        const auto parent = dir.parent_path();
        // Ends the recursion: a single relative name has an empty parent, and the root is its own
        // parent.
        if (parent.empty() || parent == dir) return error;
        if (const int parent_error = make_directories(parent); parent_error != 0) return parent_error;
        if (::mkdir(dir.c_str(), 0700) == 0) return 0;
        error = errno;
    }
    // Also covers a directory that another process made in the meantime. stat follows links, so a
    // link to a directory is accepted.
    if (error == EEXIST) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        return ENOTDIR;
    }
    return error;
}

}  // namespace

std::optional<std::filesystem::path> xdg_base_dir(std::optional<std::string_view> xdg_dir,
                                                  const std::optional<std::filesystem::path>& home,
                                                  std::string_view in_home) {
    if (xdg_dir && !xdg_dir->empty() && xdg_dir->front() == '/') return std::filesystem::path(*xdg_dir);
    if (!home || home->empty()) return std::nullopt;
    return *home / in_home;
}

Result<std::filesystem::path> app_local_data_dir(std::string_view identifier) {
    const auto base = xdg_base_dir(environment_value("XDG_DATA_HOME"), home_directory(), ".local/share");
    if (!base) return Result<std::filesystem::path>::fail("no home directory found");
    return Result<std::filesystem::path>::ok(*base / std::filesystem::path(identifier));
}

DataDirAccess data_dir_access(unsigned owner, unsigned mode, unsigned user) {
    // Ownership comes first, so another user's directory is refused even at 0700. For the user's
    // own, 0755 & 077 leaves 055, hence make_private, while 0700 leaves 0.
    if (owner != user) return DataDirAccess::foreign_owner;
    if ((mode & 077u) != 0) return DataDirAccess::make_private;
    return DataDirAccess::private_already;
}

Status create_data_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return Status::fail(errno_text(ENOENT));
    const int error = make_directories(dir);
    if (error != 0) return Status::fail(errno_text(error));
    // Looked at after creation because the directory may have existed before, with any owner and
    // mode.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Status::fail(errno_text(errno));
    switch (data_dir_access(st.st_uid, st.st_mode & 07777u, ::geteuid())) {
        case DataDirAccess::private_already: break;
        case DataDirAccess::foreign_owner:
            return Status::fail(dir.string() + " is owned by another user");
        case DataDirAccess::make_private:
            if (::chmod(dir.c_str(), 0700) != 0) return Status::fail(dir.string() + ": " + errno_text(errno));
            break;
    }
    return Status::ok();
}

std::filesystem::path pid_file_for(const std::filesystem::path& data_dir) {
    return data_dir / "storage" / "runtime" / "server.pid";
}

std::filesystem::path port_file_for(const std::filesystem::path& data_dir) {
    return data_dir / "server.port";
}

}  // namespace nimbel::sidecar
