#include "desktop/autostart_entry.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "tests/common/small_tmpfs.h"
#include "tests/desktop/test_support.h"

namespace nimbel::desktop {
namespace {

namespace fs = std::filesystem;
using nimbel::desktop::test_support::read_file;
using nimbel::desktop::test_support::TempDir;

// The space in the path makes the entry text cover a program name that needs quoting.
const std::string program = "/opt/Nimbel Apps/nimbel-desktop";

XdgAutostart make_autostart() { return XdgAutostart("Nimbel", program, {"--hidden"}); }

// Built by the same function that belongs to the entry code, so these tests check that the text
// arrives whole on disk, not whether its format is right.
std::string expected_text() { return autostart_entry_text("Nimbel", program, {"--hidden"}); }

// A failed query is recorded as a test failure and returned as false, so value() is not called on
// an error.
bool enabled(const XdgAutostart& autostart) {
    const auto query = autostart.is_enabled();
    EXPECT_TRUE(query);
    return query && query.value();
}

// The mask drops the file type and keeps the permission bits together with setuid, setgid and
// sticky, so a stray special bit would also fail a comparison.
unsigned mode_of(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A temporary HOME; ".config" is made only when a test asks for it.
class AutostartInHome : public ::testing::Test {
protected:
    // Fixes the umask because the expected modes depend on it. It belongs to the whole process, so
    // the old value is put back in TearDown.
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        saved_umask_ = ::umask(022);
    }
    void TearDown() override { ::umask(saved_umask_); }

    fs::path config() const { return home.path() / ".config"; }
    fs::path autostart_dir() const { return config() / "autostart"; }
    fs::path entry() const { return autostart_dir() / "Nimbel.desktop"; }

    TempDir home;
    mode_t saved_umask_ = 022;
};

TEST_F(AutostartInHome, EnableCreatesTheAutostartDirectoryAndTheEntry) {
    fs::create_directory(config());
    auto autostart = make_autostart();
    EXPECT_FALSE(enabled(autostart));

    const Status status = autostart.enable();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(enabled(autostart));
    const std::string text = read_file(entry());
    EXPECT_EQ(text, expected_text());
    // The entry ends right after this text, with no final line feed.
    EXPECT_TRUE(text.ends_with("\nTerminal=false"));
    // With the umask 022 set by the fixture, 0777 becomes 0755 for the directory and 0666 becomes
    // 0644 for the file.
    EXPECT_EQ(mode_of(autostart_dir()), 0755u);
    EXPECT_EQ(mode_of(entry()), 0644u);
}

TEST_F(AutostartInHome, ModesAreFullBeforeTheUmask) {
    fs::create_directory(config());
    ::umask(0);
    auto autostart = make_autostart();
    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(mode_of(autostart_dir()), 0777u);
    // Catches an entry made through a private temporary file: mkstemp creates files with mode
    // 0600, and that mode would stay after a rename.
    EXPECT_EQ(mode_of(entry()), 0666u);
}

TEST_F(AutostartInHome, MissingConfigDirectoryFailsAndCreatesNothing) {
    auto autostart = make_autostart();
    const Status status = autostart.enable();
    EXPECT_FALSE(status);
    // Enabling creates the autostart directory but not its parent, so a missing .config ends in
    // the system's text for ENOENT.
    EXPECT_EQ(status.error(), "No such file or directory");
    EXPECT_FALSE(fs::exists(config()));
    // A missing directory means disabled; it is not a failed query, which the helper would report.
    EXPECT_FALSE(enabled(autostart));
}

TEST_F(AutostartInHome, EnableAgainRewritesTheSameContent) {
    fs::create_directories(autostart_dir());
    auto autostart = make_autostart();
    ASSERT_TRUE(autostart.enable());
    // A longer stale entry must be replaced, not overwritten in part.
    std::ofstream(entry(), std::ios::app) << "\nExec=/old/place/nimbel --hidden\nX-Stale=" << std::string(500, 'x');

    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(read_file(entry()), expected_text());
    // The third call runs over an entry that is already right and must neither append to it nor
    // fail.
    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(read_file(entry()), expected_text());
}

TEST_F(AutostartInHome, DisableWithoutEntrySucceedsAndChangesNothing) {
    auto autostart = make_autostart();
    EXPECT_TRUE(autostart.disable());
    EXPECT_FALSE(fs::exists(config()));

    fs::create_directories(autostart_dir());
    EXPECT_TRUE(autostart.disable());
    EXPECT_TRUE(fs::is_empty(autostart_dir()));
}

TEST_F(AutostartInHome, HandMadeEntryCountsAsEnabledAndDisableRemovesIt) {
    fs::create_directories(autostart_dir());
    std::ofstream(entry()) << "[Desktop Entry]\nName=mine\n";
    auto autostart = make_autostart();
    EXPECT_TRUE(enabled(autostart));

    ASSERT_TRUE(autostart.disable());
    // symlink_status does not follow links, so this would also notice a link left behind without
    // its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry())));
    EXPECT_FALSE(enabled(autostart));
}

TEST_F(AutostartInHome, SymlinkedEntryCountsAsEnabledAndDisableRemovesTheLinkOnly) {
    fs::create_directories(autostart_dir());
    const fs::path target = home.path() / "real.desktop";
    std::ofstream(target) << "[Desktop Entry]\n";
    fs::create_symlink(target, entry());
    auto autostart = make_autostart();
    EXPECT_TRUE(enabled(autostart));

    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry())));
    // Removal must act on the link itself; the file it points to belongs to someone else.
    EXPECT_TRUE(fs::exists(target));
    EXPECT_FALSE(enabled(autostart));
}

TEST_F(AutostartInHome, DanglingSymlinkCountsAsDisabled) {
    fs::create_directories(autostart_dir());
    fs::create_symlink(home.path() / "gone.desktop", entry());
    auto autostart = make_autostart();
    // The query follows the link, so an entry whose target is gone counts as absent even though
    // the name exists in the directory.
    EXPECT_FALSE(enabled(autostart));
    EXPECT_TRUE(autostart.disable());
}

TEST_F(AutostartInHome, AutostartThatIsAFileFailsWithTheSystemText) {
    fs::create_directory(config());
    std::ofstream(autostart_dir()) << "not a directory";
    auto autostart = make_autostart();
    const Status status = autostart.enable();
    EXPECT_FALSE(status);
    EXPECT_EQ(status.error(), "Not a directory");
    EXPECT_FALSE(enabled(autostart));
}

// Directory order is unspecified, hence the sorting. The iterator leaves out "." and ".." but
// lists other hidden names, so a leftover temporary file would show up.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A full disk under the autostart directory: Enable fails with the system's
// text and leaves no empty or partial entry (nor a temporary): the query
// says what the session will do. An entry from before stays whole.
TEST_F(AutostartInHome, FullDiskLeavesNoEmptyEntry) {
    struct Case {
        const char* what;
        // With 2 inodes nothing is left for a new file. With 3 the existing entry takes the last
        // one, so a temporary file cannot be created beside it. With 64 the blocks run out first.
        int inodes;          // the root and the filler take two
        bool entry_before;
    };
    const std::vector<Case> cases = {
        {"no blocks left", 64, false},
        {"no blocks and no inodes left", 2, false},
        {"no blocks left, an entry from before", 64, true},
        {"no inodes left, an entry from before", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(config());
        nimbel::testing::SmallTmpfs disk(autostart_dir(), c.inodes);
        // Mounting needs privileges that the test run may not have.
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs: " << disk.error();
        const std::string before = "[Desktop Entry]\nType=Application\nExec=/old/path --hidden";
        // The old entry has to be written before fill() uses up the remaining space.
        if (c.entry_before) {
            std::ofstream(entry()) << before;
        }
        ASSERT_TRUE(disk.fill());

        auto autostart = make_autostart();
        const Status status = autostart.enable();
        EXPECT_FALSE(status);
        // Guards the read of error(), since EXPECT_FALSE lets the test go on even when enabling
        // succeeded.
        if (!status) {
            EXPECT_EQ(status.error(), "No space left on device");
        }
        if (c.entry_before) {
            EXPECT_TRUE(enabled(autostart));
            // The old text must be intact to the last byte, which rules out truncating the entry
            // before the new content is complete.
            EXPECT_EQ(read_file(entry()), before);
            EXPECT_EQ(names_in(autostart_dir()), (std::vector<std::string>{".filler", "Nimbel.desktop"}));
        } else {
            EXPECT_FALSE(enabled(autostart));
            EXPECT_EQ(names_in(autostart_dir()), std::vector<std::string>{".filler"});
        }

        ASSERT_TRUE(disk.free_up());
        // The same object is used again, so an earlier failure must not stop a later attempt from
        // succeeding.
        ASSERT_TRUE(autostart.enable());
        EXPECT_TRUE(enabled(autostart));
        EXPECT_EQ(read_file(entry()), expected_text());
        EXPECT_EQ(names_in(autostart_dir()), std::vector<std::string>{"Nimbel.desktop"});
    }
}

TEST_F(AutostartInHome, AnEntryLinkedElsewhereIsReplacedNotWrittenThrough) {
    fs::create_directories(autostart_dir());
    const fs::path elsewhere = home.path() / "elsewhere";
    std::ofstream(elsewhere) << "not an entry";
    fs::create_symlink(elsewhere, entry());
    auto autostart = make_autostart();
    ASSERT_TRUE(autostart.enable());
    EXPECT_FALSE(fs::is_symlink(entry()));
    EXPECT_EQ(read_file(entry()), expected_text());
    // Opening the entry for writing would follow the link and overwrite this file; its unchanged
    // text shows that the link was replaced.
    EXPECT_EQ(read_file(elsewhere), "not an entry");
}

// Runs `body` in a forked child under another user id and returns what it
// wrote to its pipe. The tests run as root, which file permissions do not stop.
std::string run_as_user(uid_t uid, gid_t gid, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string report;
        // The order matters: after setuid the process may no longer change its groups. Clearing
        // the supplementary groups removes access that root's groups might still give.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            report = "cannot change user";
        } else {
            // An exception must not leave the child's branch, or the forked copy would carry on
            // running the test program. Its text is sent to the parent instead.
            try {
                report = body();
            } catch (const std::exception& e) {
                report = std::string("exception: ") + e.what();
            }
        }
        // The child then leaves through _exit, which skips exit handlers and does not flush output
        // buffers copied from the parent.
        const ssize_t ignored = ::write(fds[1], report.data(), report.size());
        static_cast<void>(ignored);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[256];
    // Reads until end of file, which comes when the child exits. This works because the parent has
    // closed its own write end, and reading before waitpid keeps a child with a long report from
    // blocking.
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, got);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return report;
}

// Finds an id without a password entry. Such a user has no home directory to look up there, which
// the test without HOME needs.
uid_t unused_uid() {
    for (uid_t uid = 54321;; ++uid) {
        if (::getpwuid(uid) == nullptr) return uid;
    }
}

std::string outcome(const Status& status) { return status ? "ok" : status.error(); }

TEST_F(AutostartInHome, UnwritableAutostartDirectoryIsReported) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
    fs::create_directories(autostart_dir());
    // mkdtemp creates the directory with mode 0700. Without this change the other user would be
    // stopped at the home directory and not at the autostart directory under test.
    fs::permissions(home.path(), fs::perms(0755));
    const uid_t uid = unused_uid();

    // Entry missing: Enable cannot create it.
    std::string report = run_as_user(uid, uid, [] { return outcome(make_autostart().enable()); });
    EXPECT_EQ(report, "Permission denied");
    EXPECT_FALSE(fs::exists(entry()));

    // Entry present: Disable cannot remove it and it still counts as enabled.
    std::ofstream(entry()) << expected_text();
    // Removing a file needs write permission on its directory, which belongs to root with mode
    // 0755. The query still works because reading and searching are allowed.
    report = run_as_user(uid, uid, [] {
        const auto autostart = make_autostart();
        auto mutable_autostart = make_autostart();
        const std::string removal = outcome(mutable_autostart.disable());
        return removal + "|" + (autostart.is_enabled().value() ? "enabled" : "disabled");
    });
    EXPECT_EQ(report, "Permission denied|enabled");
    EXPECT_TRUE(fs::exists(entry()));
}

TEST(AutostartWithoutHome, ReportsDisabledAndNoHomeDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
    const uid_t uid = unused_uid();
    for (const bool empty_home : {false, true}) {
        // HOME is changed inside the forked child, so the test process keeps its own value.
        const std::string report = run_as_user(uid, uid, [empty_home] {
            if (empty_home) {
                ::setenv("HOME", "", 1);
            } else {
                ::unsetenv("HOME");
            }
            auto autostart = make_autostart();
            const auto query = autostart.is_enabled();
            std::string text = !query ? "query failed" : query.value() ? "enabled" : "disabled";
            text += "|" + outcome(autostart.enable());
            text += "|" + outcome(autostart.disable());
            return text;
        });
        // Without a home directory the query answers "disabled" without an error, while enabling
        // and disabling both report why they cannot work.
        EXPECT_EQ(report, "disabled|no home directory|no home directory") << "empty HOME: " << empty_home;
    }
}

}  // namespace
}  // namespace nimbel::desktop
