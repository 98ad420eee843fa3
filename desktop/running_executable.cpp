/*
 * Reads the path of the running program from the kernel's link and removes the deletion marker
 * when the file system shows that it is not part of the name. The decision is kept apart from the
 * file checks that feed it.
 */
#include "desktop/running_executable.h"

#include <filesystem>
#include <system_error>

namespace nimbel::desktop {
namespace {

constexpr std::string_view deleted_marker = " (deleted)";

}  // namespace

std::string without_deleted_marker(std::string reported, bool reported_exists, bool unmarked_exists) {
    // A file really named "app (deleted)" exists under its reported path and so keeps its name.
    // The suffix test also keeps the subtraction from wrapping below zero.
    if (!reported_exists && unmarked_exists && reported.ends_with(deleted_marker)) {
        reported.resize(reported.size() - deleted_marker.size());
    }
    return reported;
}

Result<std::string> running_executable_path() {
    std::error_code error;
    const auto link = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return Result<std::string>::fail(error.message());
    std::string reported = link.native();
    if (!reported.ends_with(deleted_marker)) return Result<std::string>::ok(std::move(reported));

    const std::string unmarked = reported.substr(0, reported.size() - deleted_marker.size());
    std::error_code ignored;
    // The error_code overloads do not throw; a failed check counts as "does not exist". Both
    // checks must run before `reported` is moved from.
    const bool reported_exists = std::filesystem::exists(reported, ignored);
    const bool unmarked_exists = std::filesystem::exists(unmarked, ignored);
    return Result<std::string>::ok(without_deleted_marker(std::move(reported), reported_exists, unmarked_exists));
}

}  // namespace nimbel::desktop
