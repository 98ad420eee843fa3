// What a start does when another instance may hold its data directory, and
// the data directory's lock itself.

#include "src/main/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "src/sidecar/data_dir_lock.h"

namespace nimbel::shell {
namespace {

using namespace std::chrono_literals;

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
    EXPECT_EQ(running_request_for(false), RunningRequest::show_window);
    EXPECT_EQ(running_request_for(true), RunningRequest::answer_only);
}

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
        const PlatformData sent = activation_platform_data(c.tokens);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(activation_token_of(sent), c.raised_with);
    }
    // What arrives is whatever the caller sent: an empty token falls back to
    // the startup id, unknown keys are ignored.
    EXPECT_EQ(activation_token_of({{"activation-token", ""}, {"desktop-startup-id", "id"}}), "id");
    EXPECT_EQ(activation_token_of({{"other", "x"}}), "");
}

TEST(SingleInstance, BusObjectPathFromTheName) {
    EXPECT_EQ(bus_object_path_for("ru.nimbel.desktop"), "/ru/nimbel/desktop");
    EXPECT_EQ(bus_object_path_for("org.example.my-app"), "/org/example/my_app");
}

TEST(SingleInstance, AsksUntilAnsweredOrOutOfPatience) {
    int asked = 0;
    EXPECT_TRUE(running_instance_answers([&] { return ++asked == 3; }, 10s, 1ms));
    EXPECT_EQ(asked, 3);

    asked = 0;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(running_instance_answers([&] { return ++asked, false; }, 50ms, 10ms));
    EXPECT_GE(asked, 2);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 40ms);
}

class DataDirLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("nimbel-lock-" + std::to_string(::getpid()));
        std::filesystem::create_directory(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(DataDirLockTest, OneHolderAtATimeAndNothingWrittenInTheDirectory) {
    using sidecar::DataDirLock;
    auto first = DataDirLock::try_acquire(dir);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first.value().outcome, DataDirLock::Outcome::acquired);
    ASSERT_NE(first.value().lock, nullptr);

    // A lock of its own open description: held, as for another process.
    auto second = DataDirLock::try_acquire(dir);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second.value().outcome, DataDirLock::Outcome::held);
    EXPECT_EQ(second.value().lock, nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(dir));

    first.value().lock.reset();
    auto again = DataDirLock::try_acquire(dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value().outcome, DataDirLock::Outcome::acquired);
}

TEST_F(DataDirLockTest, AMissingDirectoryIsAnError) {
    const auto attempt = sidecar::DataDirLock::try_acquire(dir / "missing");
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error(), "No such file or directory");
}

}  // namespace
}  // namespace nimbel::shell
