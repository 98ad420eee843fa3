#include "src/sidecar/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/sidecar/test_support.h"

namespace nimbel::sidecar {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using Opt = std::optional<std::string_view>;

TEST(XdgDataHome, Rule) {
    struct Case {
        Opt xdg;
        std::optional<std::filesystem::path> home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/xdg/data", "/home/u", "/xdg/data"},
        {"relative/data", "/home/u", "/home/u/.local/share"},  // relative: ignored
        {"", "/home/u", "/home/u/.local/share"},
        {std::nullopt, "/home/u", "/home/u/.local/share"},
        {std::nullopt, "", std::nullopt},  // an empty home is none
        {"/xdg", std::nullopt, "/xdg"},    // no home needed then
        {std::nullopt, std::nullopt, std::nullopt},
        {"rel", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = xdg_base_dir(c.xdg, c.home, ".local/share");
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << *c.expected;
            EXPECT_EQ(got->string(), *c.expected);
        } else {
            EXPECT_FALSE(got.has_value()) << got->string();
        }
    }
}

TEST(AppLocalDataDir, FollowsTheEnvironmentAndThePasswordDatabase) {
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/srv/xdg");
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(app_local_data_dir("ru.nimbel.desktop").value(), "/srv/xdg/ru.nimbel.desktop");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", "not/absolute");
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(app_local_data_dir("ru.nimbel.desktop").value(), "/home/someone/.local/share/ru.nimbel.desktop");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", nullptr);
        ScopedEnv home("HOME", nullptr);
        // The expected path comes from the same password entry, not from a literal, so the test
        // holds under whichever account runs it.
        const passwd* entry = ::getpwuid(::getuid());
        ASSERT_NE(entry, nullptr);
        const auto dir = app_local_data_dir("id");
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(dir.value(), std::filesystem::path(entry->pw_dir) / ".local/share/id");
    }
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
// these also breaks a comparison with 0700. When stat() fails, the failure is recorded and the
// zeroed struct yields mode 0.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// umask() has no read-only form: setting a mask is what returns the old one, so the constructor
// does both in one call.
class Umask {
public:
    explicit Umask(mode_t m) : old_(::umask(m)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(CreateDataDir, CreatesEveryMissingParentPrivately) {
    TempDir tmp;
    // Under this mask a plain mkdir with 0777 would give 0755, so the 0700 results below cannot
    // come from the mask.
    Umask umask(022);
    ::chmod(tmp.path().c_str(), 0755);
    const auto dir = tmp / "share" / "deeper" / "ru.nimbel.desktop";
    ASSERT_TRUE(create_data_dir(dir));
    EXPECT_EQ(mode_of(tmp / "share"), 0700u);
    EXPECT_EQ(mode_of(tmp / "share" / "deeper"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(tmp.path()), 0755u);  // the existing ancestor is left alone

    // Again: nothing to do, still fine.
    EXPECT_TRUE(create_data_dir(dir));
}

TEST(DataDirAccess, OwnerAndMode) {
    struct Case {
        unsigned owner, mode, user;
        DataDirAccess access;
    };
    // For the user's own directory the group and other bits decide: 0710 & 077 is 010, so it must
    // be made private, while 0500 & 077 is 0 and it stays as it is.
    const Case cases[] = {
        {1000, 0700, 1000, DataDirAccess::private_already},
        {1000, 0500, 1000, DataDirAccess::private_already},
        {1000, 0755, 1000, DataDirAccess::make_private},
        {1000, 0701, 1000, DataDirAccess::make_private},
        {1000, 0710, 1000, DataDirAccess::make_private},
        {1000, 01777, 1000, DataDirAccess::make_private},
        {1001, 0700, 1000, DataDirAccess::foreign_owner},
        {0, 0700, 1000, DataDirAccess::foreign_owner},
        {1000, 0700, 0, DataDirAccess::foreign_owner},  // root trusts no other owner either
    };
    for (const auto& c : cases) {
        EXPECT_EQ(data_dir_access(c.owner, c.mode, c.user), c.access)
            << c.owner << " " << std::oct << c.mode << " " << std::dec << c.user;
    }
}

TEST(CreateDataDir, ExistingDirectoryKeepsItsContentAndIsMadePrivate) {
    TempDir tmp;
    const auto dir = tmp / "existing";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ::chmod(dir.c_str(), 0755);
    testing::write_file(dir / "keep", "data");
    ASSERT_TRUE(create_data_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(testing::read_file(dir / "keep"), "data");

    ::chmod(dir.c_str(), 0500);  // the user's own stricter choice is left alone
    ASSERT_TRUE(create_data_dir(dir));
    // The owner's write bit is put back after this check, because without it an ordinary user
    // could not remove "keep" from the directory.
    EXPECT_EQ(mode_of(dir), 0500u);
    ::chmod(dir.c_str(), 0700);
}

TEST(CreateDataDir, ADirectoryOfAnotherOwnerFailsNamingIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
    TempDir tmp;
    const auto dir = tmp / "foreign";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // The effective user is root here, so 65534 is a different owner. The mode is 0700 already,
    // which leaves the owner as the only reason to fail.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    const auto created = create_data_dir(dir);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), dir.string() + " is owned by another user");
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(CreateDataDir, FailsWithTheSystemErrorText) {
    TempDir tmp;
    testing::write_file(tmp / "file", "x");
    const auto through_file = create_data_dir(tmp / "file" / "sub");
    ASSERT_FALSE(through_file);
    EXPECT_EQ(through_file.error(), "Not a directory");

    // mkdir() on an existing path reports "File exists". The text expected here is another one, so
    // create_data_dir has to tell an existing file from an existing directory.
    const auto is_file = create_data_dir(tmp / "file");
    ASSERT_FALSE(is_file);
    EXPECT_EQ(is_file.error(), "Not a directory");
}

TEST(DataDirPaths, PidAndPortFiles) {
    EXPECT_EQ(pid_file_for("/d"), "/d/storage/runtime/server.pid");
    EXPECT_EQ(port_file_for("/d"), "/d/server.port");
}

}  // namespace
}  // namespace nimbel::sidecar
