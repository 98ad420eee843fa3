#include "src/main/resource_limits.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace nimbel::shell {
namespace {

constexpr rlim_t inf = RLIM_INFINITY;
constexpr rlim_t gib = rlim_t{1} << 30;

struct Case {
    const char* name;
    LimitReadings readings;
    const char* expected;  // a part of the line, or nullptr for none
};

LimitReadings with(rlimit descriptors, rlimit tasks, rlimit address_space, bool tasks_bind = true,
                   std::uint64_t user_tasks = 0) {
    LimitReadings r;
    r.descriptors = descriptors;
    r.tasks = tasks;
    r.address_space = address_space;
    r.tasks_bind = tasks_bind;
    r.user_tasks = user_tasks;
    return r;
}

TEST(LimitShortfall, NamesTheFirstLimitTooLowForTheShell) {
    const std::vector<Case> cases = {
        {"nothing limited", with({inf, inf}, {inf, inf}, {inf, inf}), nullptr},
        {"a usual desktop", with({1024, 524288}, {62000, 62000}, {inf, inf}, true, 900), nullptr},
        {"descriptors at the least needed", with({256, 256}, {inf, inf}, {inf, inf}), nullptr},
        {"descriptors where libraries abort",
         with({40, 40}, {inf, inf}, {inf, inf}),
         "the open file limit (RLIMIT_NOFILE) is 40, the shell needs at least 256"},
        {"descriptors a little short", with({255, 4096}, {inf, inf}, {inf, inf}), "RLIMIT_NOFILE) is 255"},
        {"few tasks", with({inf, inf}, {40, 40}, {inf, inf}, true, 0),
         "the process limit (RLIMIT_NPROC) is 40 and this user runs 0 processes and threads, the shell needs room "
         "for at least 128 more"},
        {"many tasks, most of them taken", with({inf, inf}, {4096, 4096}, {inf, inf}, true, 4000),
         "RLIMIT_NPROC) is 4096 and this user runs 4000"},
        {"more tasks than the limit", with({inf, inf}, {100, 100}, {inf, inf}, true, 500), "this user runs 500"},
        {"room for exactly what is needed", with({inf, inf}, {228, 228}, {inf, inf}, true, 100), nullptr},
        {"a task limit that does not bind (root)", with({inf, inf}, {8, 8}, {inf, inf}, false, 9000), nullptr},
        {"address space where JavaScriptCore aborts", with({inf, inf}, {inf, inf}, {4 * gib, inf}),
         "the address space limit (RLIMIT_AS) is 4294967296 bytes, the shell needs at least 8589934592 bytes"},
        {"address space enough", with({inf, inf}, {inf, inf}, {8 * gib, 8 * gib}), nullptr},
        {"the first of several is named", with({20, 20}, {8, 8}, {gib, gib}, true, 0), "RLIMIT_NOFILE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto line = limit_shortfall(c.readings);
        if (c.expected == nullptr) {
            EXPECT_FALSE(line) << *line;
        } else {
            ASSERT_TRUE(line);
            EXPECT_NE(line->find(c.expected), std::string::npos) << *line;
        }
    }
}

// In a child of its own: the limit is the process's.
TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        const rlim_t hard = limit.rlim_max > 512 ? 512 : limit.rlim_max;
        limit = {64, hard};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        raise_descriptor_limit();
        ::getrlimit(RLIMIT_NOFILE, &limit);
        ::_exit(limit.rlim_cur == hard && read_limits().descriptors.rlim_cur == hard ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// As a user the task limit binds (root becomes a spare user id in a child
// of its own): the user's own tasks, this one at least, are counted.
TEST(ReadLimits, CountsTheUsersTasksWhenTheTaskLimitBinds) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::getuid() == 0) {
            const uid_t spare = 61000 + static_cast<uid_t>(::getpid() % 1000);
            if (::setgid(spare) != 0 || ::setuid(spare) != 0) ::_exit(2);
        }
        rlimit limit{};
        ::getrlimit(RLIMIT_NPROC, &limit);
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > 100000 ? 100000 : limit.rlim_max;
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(3);
        const LimitReadings r = read_limits();
        ::_exit(r.tasks_bind && r.user_tasks >= 1 && r.tasks.rlim_cur == limit.rlim_cur ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nimbel::shell
