#include "src/sidecar/sidecar_controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/sidecar/test_support.h"

namespace nimbel::sidecar {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(StaleFile, WhatIsNotThereIsFineAndWhatStaysFailsWithItsName) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& dir)> plant;  // returns the file to remove
        std::string error;                                   // after the path; empty: success
        bool remains;
    };
    const std::vector<Case> cases = {
        {"a stale file", [](const fs::path& d) { write_file(d / "server.port", "4242\n"); return d / "server.port"; },
         "", false},
        {"no file", [](const fs::path& d) { return d / "server.port"; }, "", false},
        {"no directory on the way",
         [](const fs::path& d) { return d / "storage" / "runtime" / "server.pid"; }, "", false},
        {"a file where a directory would be",
         [](const fs::path& d) {
             // Looking up a path below a regular file fails with ENOTDIR, not ENOENT; this row
             // demands success for that too.
             write_file(d / "storage", "a file");
             return d / "storage" / "runtime" / "server.pid";
         },
         "", false},
        {"a dangling link is removed, not followed",
         [](const fs::path& d) {
             fs::create_symlink(d / "nowhere", d / "server.port");
             return d / "server.port";
         },
         "", false},
        {"a directory in its place",
         [](const fs::path& d) {
             // The directory is given content so that even rmdir, which takes empty directories,
             // could not remove it.
             fs::create_directories(d / "server.port" / "inside");
             return d / "server.port";
         },
         std::strerror(EISDIR), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = c.plant(dir.path());
        const Status removed = remove_stale_file(file);
        if (c.error.empty()) {
            EXPECT_TRUE(removed) << removed.error();
        } else {
            ASSERT_FALSE(removed);
            EXPECT_EQ(removed.error(), "failed to remove the stale file " + file.string() + ": " + c.error);
        }
        std::error_code ignored;
        // symlink_status looks at the link itself. A check that follows links would report a
        // dangling link as absent even if it had been left behind.
        EXPECT_EQ(fs::symlink_status(file, ignored).type() != fs::file_type::not_found, c.remains);
    }
}

// Permission bits stop only a user without the power to override them.
TEST(StaleFile, ADirectoryThatMayNotBeWrittenKeepsTheFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root removes the file all the same";
    TempDir dir;
    fs::create_directories(dir / "locked");
    write_file(dir / "locked" / "server.port", "4242\n");
    // 0500 still lets the file be looked up, but unlinking an entry needs write permission on its
    // directory, hence EACCES.
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0500), 0);
    // The result is kept and the mode restored before the first assertion: a failing ASSERT leaves
    // the test at once, and TempDir could not empty a locked directory.
    const Status removed = remove_stale_file(dir / "locked" / "server.port");
    ::chmod((dir / "locked").c_str(), 0700);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(),
              "failed to remove the stale file " + (dir / "locked" / "server.port").string() + ": " + std::strerror(EACCES));
}

}  // namespace
}  // namespace nimbel::sidecar
