#include "src/main/system_path_resolver.h"

#include <gtest/gtest.h>

#include <set>

namespace nimbel::shell {
namespace {

namespace fs = std::filesystem;

// One pretend machine. A directory exists here only if it is listed, so an empty set pushes the
// rule on to its later choices.
struct RuleCase {
    const char* name;
    fs::path executable;
    // Unset and empty are separate inputs: nullopt stands for a missing variable and "" for one
    // set to nothing. The table has rows for both.
    std::optional<std::string> appimage;
    std::optional<std::string> appdir;
    std::set<std::string> directories;  // lexically normal paths that exist
    std::map<std::string, std::string> links;  // canonical form of some of them
    fs::path expected;
};

ResourceDirInputs inputs_for(const RuleCase& c) {
    ResourceDirInputs inputs;
    inputs.executable = c.executable;
    inputs.appimage = c.appimage;
    inputs.appdir = c.appdir;
    // The case is captured by value, so the returned inputs carry their own data and do not depend
    // on the caller's case staying alive.
    inputs.is_directory = [c](const fs::path& path) {
        // Normalizing first lets the rule ask in an unreduced form: "/usr/bin/../lib/Nimbel" is
        // looked up as "/usr/lib/Nimbel".
        return c.directories.count(path.lexically_normal().string()) != 0;
    };
    inputs.canonical = [c](const fs::path& path) -> std::optional<fs::path> {
        const std::string normal = path.lexically_normal().string();
        // An unlisted path has no canonical form, which mirrors how canonicalizing a missing path
        // fails.
        if (c.directories.count(normal) == 0) return std::nullopt;
        const auto link = c.links.find(normal);
        return fs::path(link != c.links.end() ? link->second : normal);
    };
    return inputs;
}

TEST(ResourceDirRule, FirstApplicableLocationWins) {
    const RuleCase cases[] = {
        {"installed beside the executable", "/usr/bin/nimbel-desktop", {}, {}, {"/usr/lib/Nimbel"}, {},
         "/usr/lib/Nimbel"},
        {"staged tree, used in canonical form", "/opt/stage/bin/nimbel-desktop", {}, {},
         {"/opt/stage/lib/Nimbel"}, {{"/opt/stage/lib/Nimbel", "/srv/real/Nimbel"}}, "/srv/real/Nimbel"},
        {"nothing beside the executable", "/home/u/build/nimbel-desktop", {}, {}, {}, {}, "/usr/lib/Nimbel"},
        {"beside the executable beats the AppImage", "/tmp/.mount_x/usr/bin/nimbel-desktop", "/home/u/N.AppImage",
         "/tmp/.mount_x", {"/tmp/.mount_x/usr/lib/Nimbel"}, {}, "/tmp/.mount_x/usr/lib/Nimbel"},
        {"AppImage mount directory", "/tmp/.mount_x/AppRun.bin", "/home/u/N.AppImage", "/tmp/.mount_x", {}, {},
         "/tmp/.mount_x/usr/lib/Nimbel"},
        {"APPDIR without APPIMAGE is no AppImage", "/x/bin/nimbel-desktop", {}, "/tmp/.mount_x", {}, {},
         "/usr/lib/Nimbel"},
        {"APPIMAGE without APPDIR falls back", "/x/bin/nimbel-desktop", "/home/u/N.AppImage", {}, {}, {},
         "/usr/lib/Nimbel"},
        {"empty AppImage variables count as unset", "/x/bin/nimbel-desktop", "", "", {}, {}, "/usr/lib/Nimbel"},
        {"unknown executable", "", "/home/u/N.AppImage", "/mnt/app", {}, {}, "/mnt/app/usr/lib/Nimbel"},
        {"a file of that name is not a directory", "/usr/bin/nimbel-desktop", {}, {}, {"/usr/lib/Other"}, {},
         "/usr/lib/Nimbel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve_resource_dir("Nimbel", inputs_for(c)), c.expected);
    }
}

TEST(ResourceDirRule, UsesTheProductName) {
    // With no directories listed, the result has to come from the fallback, which must carry the
    // given name.
    RuleCase c{"", "/usr/bin/x", {}, {}, {}, {}, {}};
    EXPECT_EQ(resolve_resource_dir("Other", inputs_for(c)), fs::path("/usr/lib/Other"));
}

TEST(ResourceDirRule, RealProcessInputsFollowTheRunningExecutable) {
    const ResourceDirInputs inputs = current_process_resource_inputs();
    std::error_code ec;
    // The overload with an error code does not throw; a failure would give an empty path and show
    // up as a mismatch.
    EXPECT_EQ(inputs.executable, fs::canonical("/proc/self/exe", ec));
    EXPECT_TRUE(inputs.is_directory("/"));
    // The link leads to the executable, a regular file, so this separates "exists" from "is a
    // directory".
    EXPECT_FALSE(inputs.is_directory("/proc/self/exe"));
    EXPECT_EQ(inputs.canonical("/usr/../usr"), std::optional<fs::path>("/usr"));
    EXPECT_EQ(inputs.canonical("/no/such/dir"), std::nullopt);
}

}  // namespace
}  // namespace nimbel::shell
