/*
 * Checks the handling of bubblewrap sandboxes: which leftover record directories may be removed
 * for a given process id, and how often the probe for a working bwrap runs. The record tests build
 * a throwaway tree and run the cleanup on it. The probe tests swap in a script that appends a line
 * to a file per run, so counting lines counts launches. The probe's answer lasts as long as the
 * process, so the two probe tests must not share one.
 */
#include "src/platform/gtk/web_sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace nimbel::platform::gtk {
namespace {

namespace fs = std::filesystem;

// The pid has to match as a whole, followed by a dash and digits up to the end. For 4242,
// webkit-42420-1 fails although it begins with the pid, and webkit-424-21 fails although 424
// begins the pid.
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
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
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
    // The link's name passes as an own record, so a cleanup that followed it would delete the file
    // in elsewhere.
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

// A stand-in bwrap first on PATH: it notes each run and exits with `status`.
// Each test runs in a process of its own, so each has its own probe.
class SandboxProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/nimbel-sandbox-probe-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        const char* path = std::getenv("PATH");
        // The old PATH stays behind the probe directory, so other programs are still found.
        saved_path = path != nullptr ? path : "/usr/bin:/bin";
        ::setenv("PATH", (root.string() + ":" + saved_path).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path.c_str(), 1);
        fs::remove_all(root);
    }

    // May be called again within a test: the script is replaced, while the run count carries on.
    void stand_in(int status) {
        const fs::path bwrap = root / "bwrap";
        std::ofstream(bwrap) << "#!/bin/sh\necho run >> '" << (root / "runs").string() << "'\nexit " << status
                             << "\n";
        fs::permissions(bwrap, fs::perms::owner_all);
    }
    int runs() const {
        // Before the first run the file does not exist; reading then yields no line and the count
        // is 0.
        std::ifstream in(root / "runs");
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    fs::path root;
    std::string saved_path;
};

TEST_F(SandboxProbeTest, StartedProbeRunsOnItsOwnAndItsAnswerHoldsForTheProcess) {
    stand_in(0);
    start_web_sandbox_probe();
    start_web_sandbox_probe();  // nothing more
    // Nobody asks yet, and bubblewrap runs all the same.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The probe runs in the background, so the test polls, giving up after 30 seconds.
    while (runs() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(runs(), 1);

    EXPECT_EQ(web_sandbox_unavailable(), std::nullopt);
    stand_in(1);  // a later change is not seen: one answer per process
    EXPECT_EQ(web_sandbox_unavailable(), std::nullopt);
    EXPECT_EQ(runs(), 1);
}

TEST_F(SandboxProbeTest, WithoutAStartedProbeTheFirstQuestionAsks) {
    stand_in(1);
    EXPECT_EQ(runs(), 0);
    EXPECT_EQ(web_sandbox_unavailable(), std::optional<std::string>("bubblewrap cannot create the namespaces it needs here"));
    EXPECT_EQ(runs(), 1);
    // The count below stays at 1 because the question above already settled the answer.
    start_web_sandbox_probe();  // too late to start anything
    EXPECT_EQ(web_sandbox_unavailable(), std::optional<std::string>("bubblewrap cannot create the namespaces it needs here"));
    EXPECT_EQ(runs(), 1);
}

}  // namespace
}  // namespace nimbel::platform::gtk
