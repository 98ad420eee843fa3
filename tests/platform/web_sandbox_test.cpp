#include "src/platform/gtk/web_sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace nimbel::platform::gtk {
namespace {

namespace fs = std::filesystem;

TEST(SandboxRecords, NamesOfThisProcessOnly) {
    struct Row {
        const char* name;
        bool own;
    } const rows[] = {
        {"webkit-4242-0", true},     {"webkit-4242-17", true},    {"webkit-42420-1", false},
        {"webkit-424-21", false},    {"webkit-4242-", false},     {"webkit-4242-1x", false},
        {"webkit-4242-../x", false}, {"xwebkit-4242-1", false},   {"webkit-4242", false},
        {"flatpak-4242-1", false},   {"", false},
    };
    for (const Row& row : rows) EXPECT_EQ(is_own_sandbox_record(row.name, 4242), row.own) << row.name;
}

TEST(SandboxRecords, RemovesOwnRecordsAndNothingElse) {
    char pattern[] = "/tmp/nimbel-sandbox-records-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root(pattern);
    const fs::path records = root / ".flatpak";
    const auto record = [&](const std::string& name) {
        fs::create_directories(records / name);
        std::ofstream(records / name / "bwrapinfo.json") << "{}";
    };
    record("webkit-4242-0");
    record("webkit-4242-3");
    record("webkit-999-0");  // another program's
    fs::create_directories(root / "elsewhere");
    std::ofstream(root / "elsewhere" / "bwrapinfo.json") << "{}";
    fs::create_directory_symlink(root / "elsewhere", records / "webkit-4242-9");

    remove_own_sandbox_records(root, 4242);

    EXPECT_FALSE(fs::exists(records / "webkit-4242-0"));
    EXPECT_FALSE(fs::exists(records / "webkit-4242-3"));
    EXPECT_TRUE(fs::exists(records / "webkit-999-0" / "bwrapinfo.json"));
    EXPECT_TRUE(fs::exists(root / "elsewhere" / "bwrapinfo.json")) << "nothing is removed through a link";

    // No records directory at all is no failure.
    remove_own_sandbox_records(root / "missing", 4242);
    fs::remove_all(root);
}

}  // namespace
}  // namespace nimbel::platform::gtk
