#include "src/common/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

namespace nimbel {
namespace {

std::optional<std::filesystem::path> password_database_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry's strings did not fit, so the buffer doubles, 16384 to 32768 and
        // on, until it holds 1 MiB; a further ERANGE then ends as nothing.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
        // The path takes a copy, since pw_dir points into the local buffer.
        return std::filesystem::path(found->pw_dir);
    }
}

std::vector<std::string>& own_names() {
    static auto* names = new std::vector<std::string>();  // outlives every thread
    return *names;
}

}  // namespace

void set_own_variable(const char* name, const char* value) {
    if (std::getenv(name) != nullptr) return;
    if (::setenv(name, value, 0) == 0) own_names().emplace_back(name);
}

const std::vector<std::string>& own_variable_names() { return own_names(); }

std::vector<std::string> without_own_variables(const std::vector<std::string>& environment) {
    std::vector<std::string> kept;
    kept.reserve(environment.size());
    for (const auto& entry : environment) {
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        if (std::find(own_names().begin(), own_names().end(), name) == own_names().end()) kept.push_back(entry);
    }
    return kept;
}

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> home_directory() {
    if (auto home = environment_value("HOME"); home && !home->empty()) return std::filesystem::path(*home);
    return password_database_home();
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace nimbel
