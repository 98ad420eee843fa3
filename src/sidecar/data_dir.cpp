#include "src/sidecar/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace nimbel::sidecar {
namespace {

std::optional<std::string_view> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

std::optional<std::string> password_database_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
        return std::string(found->pw_dir);
    }
}

std::string describe_errno(int error) {
    return std::error_code(error, std::generic_category()).message();
}

int make_directories(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return 0;
    int error = errno;
    if (error == ENOENT) {
        const auto parent = dir.parent_path();
        if (parent.empty() || parent == dir) return error;
        if (const int parent_error = make_directories(parent); parent_error != 0) return parent_error;
        if (::mkdir(dir.c_str(), 0700) == 0) return 0;
        error = errno;
    }
    if (error == EEXIST) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        return ENOTDIR;
    }
    return error;
}

}  // namespace

std::optional<std::filesystem::path> xdg_data_home(std::optional<std::string_view> xdg_data_home,
                                                   std::optional<std::string_view> home,
                                                   std::optional<std::string_view> account_home) {
    if (xdg_data_home && !xdg_data_home->empty() && xdg_data_home->front() == '/') {
        return std::filesystem::path(*xdg_data_home);
    }
    std::optional<std::string_view> base;
    if (home && !home->empty()) {
        base = home;
    } else if (account_home && !account_home->empty()) {
        base = account_home;
    }
    if (!base) return std::nullopt;
    return std::filesystem::path(*base) / ".local" / "share";
}

Result<std::filesystem::path> app_local_data_dir(std::string_view identifier) {
    const auto home = environment_value("HOME");
    std::optional<std::string> account;
    if (!home || home->empty()) account = password_database_home();
    std::optional<std::string_view> account_view;
    if (account) account_view = *account;
    const auto base = xdg_data_home(environment_value("XDG_DATA_HOME"), home, account_view);
    if (!base) return Result<std::filesystem::path>::fail("no home directory found");
    return Result<std::filesystem::path>::ok(*base / std::filesystem::path(identifier));
}

Status create_data_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return Status::fail(describe_errno(ENOENT));
    const int error = make_directories(dir);
    if (error != 0) return Status::fail(describe_errno(error));
    return Status::ok();
}

std::filesystem::path pid_file_for(const std::filesystem::path& data_dir) {
    return data_dir / "storage" / "runtime" / "server.pid";
}

std::filesystem::path port_file_for(const std::filesystem::path& data_dir) {
    return data_dir / "server.port";
}

}  // namespace nimbel::sidecar
