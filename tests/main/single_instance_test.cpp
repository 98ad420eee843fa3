// What a start does when another instance may hold its data directory, and
// the data directory's lock itself.

#include "src/main/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "src/common/fd_io.h"
#include "src/common/unique_fd.h"
#include "src/main/instance_claim.h"
#include "src/sidecar/data_dir_lock.h"

namespace nimbel::shell {
namespace {

using namespace std::chrono_literals;
using platform::activation_token_of;

TEST(SingleInstance, VerdictFollowsTheLockAndTheAnswer) {
    struct Case {
        bool lock_acquired;
        bool answered;
        StartVerdict verdict;
    };
    for (const Case& c : {Case{true, false, StartVerdict::run}, Case{true, true, StartVerdict::run},
                          Case{false, true, StartVerdict::done}, Case{false, false, StartVerdict::refuse}}) {
        EXPECT_EQ(decide_start(c.lock_acquired, c.answered), c.verdict)
            << "lock " << c.lock_acquired << ", answered " << c.answered;
    }
    EXPECT_EQ(running_request_for(false), platform::RunningInstanceCall::activate);
    EXPECT_EQ(running_request_for(true), platform::RunningInstanceCall::ping);
}

// Follows the tokens through both directions: what a start sends, and which single token the
// receiver picks out of it. An absent token and an empty one are the same, so neither puts a key
// in the data. With both present, both are sent, and "xdg" wins over "id".
TEST(SingleInstance, LaunchTokensBecomePlatformDataAndBack) {
    struct Case {
        LaunchTokens tokens;
        PlatformData sent;
        std::string raised_with;
    };
    const Case cases[] = {
        {{std::nullopt, std::nullopt}, {}, ""},
        {{std::string(), std::string()}, {}, ""},
        {{std::nullopt, std::string("id_TIME42")}, {{"desktop-startup-id", "id_TIME42"}}, "id_TIME42"},
        {{std::string("xdg"), std::nullopt}, {{"activation-token", "xdg"}}, "xdg"},
        {{std::string("xdg"), std::string("id")},
         {{"activation-token", "xdg"}, {"desktop-startup-id", "id"}},
         "xdg"},
    };
    for (const Case& c : cases) {
        // The result goes straight into the reading function, so the two must agree on the key
        // names.
        const PlatformData sent = activation_platform_data(c.tokens);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(activation_token_of(sent), c.raised_with);
    }
    // What arrives is whatever the caller sent: an empty token falls back to
    // the startup id, unknown keys are ignored.
    EXPECT_EQ(activation_token_of({{"activation-token", ""}, {"desktop-startup-id", "id"}}), "id");
    EXPECT_EQ(activation_token_of({{"other", "x"}}), "");
}

// Dots become slashes behind a leading slash. Elements of a D-Bus object path may hold only
// letters, digits and underscores, so the hyphen in "my-app" turns into an underscore.
TEST(SingleInstance, BusObjectPathFromTheName) {
    EXPECT_EQ(bus_object_path_for("ru.nimbel.desktop"), "/ru/nimbel/desktop");
    EXPECT_EQ(bus_object_path_for("org.example.my-app"), "/org/example/my_app");
}

TEST(SingleInstance, AsksUntilAnsweredOrOutOfPatience) {
    int asked = 0;
    // The third question is answered, which must end the wait at once, far from the 10 second
    // limit, and without a fourth question.
    EXPECT_TRUE(running_instance_answers([&] { return ++asked == 3; }, 10s, 1ms));
    EXPECT_EQ(asked, 3);

    asked = 0;
    const auto began = std::chrono::steady_clock::now();
    // The comma expression counts the question and then gives false, so only the time limit can
    // end this wait.
    EXPECT_FALSE(running_instance_answers([&] { return ++asked, false; }, 50ms, 10ms));
    // With 10 ms pauses in 50 ms about five questions would fit; asking for two leaves room for a
    // slow machine.
    EXPECT_GE(asked, 2);
    // The bound is one pause below the limit, so giving up when the next pause would pass the 50
    // ms is accepted too.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 40ms);
}

// Keeps the data directory and the directory for lock files side by side under one root, so a test
// can tell which of the two a lock touches.
class DataDirLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's
        // directories.
        root = std::filesystem::temp_directory_path() / ("nimbel-lock-" + std::to_string(::getpid()));
        dir = root / "data";
        lock_dir = root / "run";
        std::filesystem::create_directories(dir);
        std::filesystem::create_directories(lock_dir);
        // Mode 0700 is what the fitness rules below ask of a lock directory; create_directories
        // alone would leave the mode to the umask.
        std::filesystem::permissions(lock_dir, std::filesystem::perms::owner_all);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // Reports only the outcome. A lock that was acquired is let go again when the attempt leaves
    // scope, so a call does not block the next one. An error fails the test and is returned as
    // held, just to have a value.
    sidecar::DataDirLock::Outcome try_once() {
        auto attempt = sidecar::DataDirLock::try_acquire_in(dir, lock_dir);
        EXPECT_TRUE(attempt) << attempt.error();
        return attempt ? attempt.value().outcome : sidecar::DataDirLock::Outcome::held;
    }

    std::filesystem::path root, dir, lock_dir;
};

TEST_F(DataDirLockTest, OneHolderAtATimeAndNothingWrittenInTheDirectory) {
    using sidecar::DataDirLock;
    auto first = DataDirLock::try_acquire_in(dir, lock_dir);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first.value().outcome, DataDirLock::Outcome::acquired);
    ASSERT_NE(first.value().lock, nullptr);
    EXPECT_EQ(first.value().lock->file().parent_path(), lock_dir);

    // A lock of its own open description: held, as for another process.
    auto second = DataDirLock::try_acquire_in(dir, lock_dir);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second.value().outcome, DataDirLock::Outcome::held);
    // The loser gets an outcome but no lock object, so there is nothing it could release by
    // mistake.
    EXPECT_EQ(second.value().lock, nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(dir));

    // Let go: the file goes too. One left behind by a holder that was
    // killed is simply taken.
    const auto file = first.value().lock->file();
    // The path was copied above because the object that gives it is destroyed here.
    first.value().lock.reset();
    EXPECT_FALSE(std::filesystem::exists(file));
    { UniqueFd left(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)); }
    // The file made above was closed without ever being locked, which is also how a killed holder
    // leaves it: the kernel drops a flock with the last descriptor. The presence of the file alone
    // must not count as held.
    EXPECT_EQ(try_once(), DataDirLock::Outcome::acquired);
}

TEST_F(DataDirLockTest, TheLockOutlivesTheRemovalOfTheDirectory) {
    using sidecar::DataDirLock;
    auto first = DataDirLock::try_acquire_in(dir, lock_dir);
    ASSERT_TRUE(first && first.value().outcome == DataDirLock::Outcome::acquired);
    // Removed under the holder, and made again as the server would.
    std::filesystem::remove_all(dir);
    // The new directory has the same path but is another file system object. A lock tied to the
    // old object would not be met here, so the path has to decide.
    std::filesystem::create_directory(dir);
    EXPECT_EQ(try_once(), DataDirLock::Outcome::held);
    // Another directory has a lock of its own.
    const auto other = root / "other-data";
    std::filesystem::create_directory(other);
    auto elsewhere = DataDirLock::try_acquire_in(other, lock_dir);
    ASSERT_TRUE(elsewhere);
    // Both locks live in the same lock directory while the first is still held, so their files
    // must have different names.
    EXPECT_EQ(elsewhere.value().outcome, DataDirLock::Outcome::acquired);
}

TEST_F(DataDirLockTest, NeitherDeletingTheLockFileNorRemakingTheDirectoryFreesTheLock) {
    using sidecar::DataDirLock;
    auto first = DataDirLock::try_acquire_in(dir, lock_dir);
    ASSERT_TRUE(first && first.value().lock);
    const auto file = first.value().lock->file();
    // The file deleted (a cleaner of the runtime directory), the directory
    // removed and made again: the key's socket is still bound.
    ASSERT_TRUE(std::filesystem::remove(file));
    EXPECT_EQ(try_once(), DataDirLock::Outcome::held);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    std::filesystem::remove(file);
    EXPECT_EQ(try_once(), DataDirLock::Outcome::held);
    // The holder leaves the file another start made in its place.
    { UniqueFd made(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)); }
    first.value().lock.reset();
    EXPECT_TRUE(std::filesystem::exists(file)) << "the holder removed a file that was not its own";
    EXPECT_EQ(try_once(), DataDirLock::Outcome::acquired);
}

// Another account that binds the key's socket name first keeps no start
// from running: it is named, and the file and directory locks decide.
TEST_F(DataDirLockTest, AnotherAccountsSocketOfTheKeyIsNamedAndPassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another account needs root";
    const std::string name =
        sidecar::lock_socket_name(::geteuid(), sidecar::data_dir_key(sidecar::canonical_data_dir(dir)));
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0) ::_exit(3);
        if (::write(ready[1], "r", 1) != 1) ::_exit(4);
        char byte;
        ::_exit(::read(hold[0], &byte, 1) < 0 ? 5 : 0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::testing::internal::CaptureStderr();
    auto attempt = sidecar::DataDirLock::try_acquire_in(dir, lock_dir);
    const std::string said = (nimbel::flush_stderr_lines(std::chrono::seconds(10)), ::testing::internal::GetCapturedStderr());
    ::close(hold[1]);
    ::waitpid(squatter, nullptr, 0);
    ASSERT_TRUE(attempt) << attempt.error();
    EXPECT_EQ(attempt.value().outcome, sidecar::DataDirLock::Outcome::acquired);
    EXPECT_EQ(said, "[instance] the lock name @" + name + " is held by another account (uid 65534); not used\n");
    // Its file still guards the directory.
    EXPECT_EQ(try_once(), sidecar::DataDirLock::Outcome::held);
}

TEST_F(DataDirLockTest, WithoutAPlaceForTheFileTheDirectoryAndTheSocketHoldTheLock) {
    using sidecar::DataDirLock;
    auto first = DataDirLock::try_acquire_in(dir, std::nullopt);
    ASSERT_TRUE(first && first.value().lock) << (first ? "" : first.error());
    EXPECT_TRUE(first.value().lock->file().empty());
    EXPECT_EQ(try_once(), DataDirLock::Outcome::held);
    first.value().lock.reset();
    EXPECT_EQ(try_once(), DataDirLock::Outcome::acquired);
}

TEST_F(DataDirLockTest, AnOlderShellsLockOnTheDirectoryOrAForeignLockFileCountsAsHeld) {
    using sidecar::DataDirLock;
    {
        // A shell that locks the directory itself.
        UniqueFd held(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(held);
        // A flock belongs to the open file description. The attempt below opens the directory anew
        // and so conflicts with this lock, although both are in one process.
        ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(try_once(), DataDirLock::Outcome::held);
    }
    // The descriptor was closed with its block and its lock went with it, so the same directory is
    // free again.
    EXPECT_EQ(try_once(), DataDirLock::Outcome::acquired);

    // The skip returns from the test at this point. The checks above have run for every account;
    // those below run only as root.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
    // A lock file that another account made (or was given) is not this
    // user's to take.
    auto attempt = DataDirLock::try_acquire_in(dir, lock_dir);
    ASSERT_TRUE(attempt && attempt.value().lock);
    const auto file = attempt.value().lock->file();
    // Letting go removes the file, so the one made next at the same path is new and carries no
    // lock. Its owner alone must then make it count as held.
    attempt.value().lock.reset();
    { UniqueFd made(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)); }
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(try_once(), DataDirLock::Outcome::held);
    EXPECT_TRUE(std::filesystem::exists(file)) << "another account's file is left alone";
}

// The lock does not create the data directory. Its absence comes back as an error with the
// system's text for it, and not as held, which would look like a second instance.
TEST_F(DataDirLockTest, AMissingDirectoryIsAnError) {
    const auto attempt = sidecar::DataDirLock::try_acquire_in(dir / "missing", lock_dir);
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error(), "No such file or directory");
}

// The key must be the same for every spelling of one directory, or two starts could each hold a
// lock of their own on the same data.
TEST_F(DataDirLockTest, TheKeyFollowsTheCanonicalPath) {
    const auto link = root / "link";
    std::filesystem::create_directory_symlink(dir, link);
    const std::string key = sidecar::data_dir_key(sidecar::canonical_data_dir(dir));
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_EQ(sidecar::data_dir_key(sidecar::canonical_data_dir(link)), key);
    // A detour through the parent is resolved before the key is made, just as the symbolic link
    // is.
    EXPECT_EQ(sidecar::data_dir_key(sidecar::canonical_data_dir(dir / ".." / "data")), key);
    EXPECT_NE(sidecar::data_dir_key(sidecar::canonical_data_dir(root)), key);
    // One given through a link holds the other's lock.
    auto first = sidecar::DataDirLock::try_acquire_in(link, lock_dir);
    ASSERT_TRUE(first && first.value().lock);
    // The first lock was taken through the link and this attempt uses the real path; both lead to
    // the same key and so to the same lock.
    EXPECT_EQ(try_once(), sidecar::DataDirLock::Outcome::held);
}

TEST(LockDirChoice, CandidatesAndTheirFitness) {
    using sidecar::LockDirFitness;
    const auto paths = [](const std::vector<sidecar::LockDirCandidate>& candidates) {
        std::vector<std::string> out;
        for (const auto& c : candidates) out.push_back(c.path.string() + (c.create ? " (made)" : ""));
        return out;
    };
    using V = std::vector<std::string>;
    const std::optional<std::filesystem::path> cache = std::filesystem::path("/home/u/.cache");
    EXPECT_EQ(paths(sidecar::lock_dir_candidates(std::string_view("/run/user/1000"), 1000, cache)),
              (V{"/run/user/1000", "/home/u/.cache/nimbel-locks (made)"}));
    EXPECT_EQ(paths(sidecar::lock_dir_candidates(std::string_view("/home/u/run"), 1000, cache)),
              (V{"/home/u/run", "/run/user/1000", "/home/u/.cache/nimbel-locks (made)"}));
    for (const std::optional<std::string_view> unset :
         {std::optional<std::string_view>(), std::optional<std::string_view>(""),
          std::optional<std::string_view>("relative/run")}) {
        EXPECT_EQ(paths(sidecar::lock_dir_candidates(unset, 7, cache)),
                  (V{"/run/user/7", "/home/u/.cache/nimbel-locks (made)"}));
    }
    // Never a place that anybody may make first, such as the temporary directory.
    EXPECT_EQ(paths(sidecar::lock_dir_candidates(std::nullopt, 7, std::nullopt)), (V{"/run/user/7"}));
    EXPECT_EQ(paths(sidecar::lock_dir_candidates(std::nullopt, 7, std::filesystem::path("cache"))),
              (V{"/run/user/7"}));

    struct Case {
        bool exists, is_directory;
        uid_t owner;
        unsigned mode;
        LockDirFitness fitness;
    };
    const Case cases[] = {
        {true, true, 1000, 0700, LockDirFitness::usable},
        {false, false, 0, 0, LockDirFitness::unfit},
        {true, true, 1000, 0755, LockDirFitness::unfit},
        {true, true, 1000, 0710, LockDirFitness::unfit},
        {true, false, 1000, 0600, LockDirFitness::unfit},
        // Another account's, whatever it is: named, and passed over.
        {true, true, 0, 0700, LockDirFitness::foreign},
        {true, true, 65534, 0777, LockDirFitness::foreign},
        {true, false, 65534, 0777, LockDirFitness::foreign},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sidecar::lock_dir_fitness(c.exists, c.is_directory, c.owner, c.mode, 1000), c.fitness)
            << c.exists << c.is_directory << " owner " << c.owner << " mode " << std::oct << c.mode;
    }
    EXPECT_EQ(sidecar::foreign_lock_place_line("/run/x", 0),
              "[instance] the lock place /run/x is owned by another account (root, uid 0); not used");
}

TEST(SingleInstance, TheDefaultDataDirectoryIsTheIdentifiersAndEveryOtherHasAnIdOfItsOwn) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(application_id_for("ru.nimbel.desktop", true, key), "ru.nimbel.desktop");
    EXPECT_EQ(application_id_for("ru.nimbel.desktop", false, key), "ru.nimbel.desktop.d" + key);
    EXPECT_NE(application_id_for("ru.nimbel.desktop", false, key),
              application_id_for("ru.nimbel.desktop", false, "f123456789abcdef0123456789abcdef"));

    // From the paths: the default one is found by its canonical path, under
    // whatever name it is given.
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("nimbel-app-id-" + std::to_string(::getpid()));
    const fs::path home = root / "home";
    const fs::path default_dir = home / ".local" / "share" / "ru.nimbel.desktop";
    const fs::path other_dir = root / "xdg-data" / "ru.nimbel.desktop";
    fs::create_directories(default_dir);
    fs::create_directories(other_dir);
    fs::create_directory_symlink(default_dir, root / "link");
    const char* saved_home = std::getenv("HOME");
    const std::string saved = saved_home != nullptr ? saved_home : "";
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(own_application_id(default_dir, "ru.nimbel.desktop"), "ru.nimbel.desktop");
    EXPECT_EQ(own_application_id(root / "link", "ru.nimbel.desktop"), "ru.nimbel.desktop");
    EXPECT_EQ(own_application_id(other_dir, "ru.nimbel.desktop"),
              "ru.nimbel.desktop.d" + sidecar::data_dir_key(sidecar::canonical_data_dir(other_dir)));
    if (saved_home != nullptr) ::setenv("HOME", saved.c_str(), 1);
    else ::unsetenv("HOME");
    fs::remove_all(root);
}

}  // namespace
}  // namespace nimbel::shell
