/*
 * Gathers this process's resource limits and decides whether they leave enough room to run.
 * Reading and deciding are separate: read_limits fills a LimitReadings from getrlimit and /proc,
 * and limit_shortfall judges that struct without any system call. The decision looks at soft
 * limits, so a raised descriptor limit counts only if it was raised before the reading.
 */
#include "src/main/resource_limits.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nimbel::shell {
namespace {

std::string amount(rlim_t value, const char* unit) {
    if (value == RLIM_INFINITY) return "unlimited";
    return std::to_string(value) + unit;
}

// "Uid:" (its first field, the real uid), "Threads:" and "CapEff:" of a
// /proc/<pid>/status.
struct StatusFields {
    std::optional<unsigned long> real_uid;
    std::uint64_t threads = 0;
    std::uint64_t effective_caps = 0;
};

// A file that cannot be opened leaves the defaults: no uid, no threads and no capabilities.
StatusFields read_status(const std::string& path) {
    StatusFields fields;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "Uid:") {
            unsigned long uid = 0;
            if (words >> uid) fields.real_uid = uid;
        } else if (key == "Threads:") {
            words >> fields.threads;
        } else if (key == "CapEff:") {
            std::string hex;
            words >> hex;
            // The kernel writes this mask in hexadecimal without a prefix, hence the explicit base
            // 16.
            fields.effective_caps = std::strtoull(hex.c_str(), nullptr, 16);
        }
    }
    return fields;
}

}  // namespace

std::optional<std::string> limit_shortfall(const LimitReadings& r) {
    const auto below = [](rlim_t soft, rlim_t least) { return soft != RLIM_INFINITY && soft < least; };
    if (below(r.descriptors.rlim_cur, least_descriptors)) {
        return "the open file limit (RLIMIT_NOFILE) is " + amount(r.descriptors.rlim_cur, "") +
               ", the shell needs at least " + std::to_string(least_descriptors);
    }
    if (r.tasks_bind && r.tasks.rlim_cur != RLIM_INFINITY) {
        // rlim_t is unsigned, so a user already over the limit gets zero room instead of a
        // wrapped, huge number. With a limit of 1000 and 900 tasks the room is 100, below 128, and
        // the start is refused.
        const rlim_t room = r.tasks.rlim_cur > r.user_tasks ? r.tasks.rlim_cur - r.user_tasks : 0;
        if (room < least_free_tasks) {
            return "the process limit (RLIMIT_NPROC) is " + amount(r.tasks.rlim_cur, "") + " and this user runs " +
                   std::to_string(r.user_tasks) + " processes and threads, the shell needs room for at least " +
                   std::to_string(least_free_tasks) + " more";
        }
    }
    if (below(r.address_space.rlim_cur, least_address_space)) {
        return "the address space limit (RLIMIT_AS) is " + amount(r.address_space.rlim_cur, " bytes") +
               ", the shell needs at least " + std::to_string(least_address_space) + " bytes";
    }
    return std::nullopt;
}

void raise_descriptor_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    // Raising the soft limit up to the hard one needs no privilege.
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

LimitReadings read_limits() {
    // The fields start as unlimited, so a limit that cannot be read does not count as a shortfall.
    LimitReadings r;
    (void)::getrlimit(RLIMIT_NOFILE, &r.descriptors);
    (void)::getrlimit(RLIMIT_NPROC, &r.tasks);
    (void)::getrlimit(RLIMIT_AS, &r.address_space);

    constexpr std::uint64_t cap_sys_admin = std::uint64_t{1} << 21;
    constexpr std::uint64_t cap_sys_resource = std::uint64_t{1} << 24;
    const StatusFields self = read_status("/proc/self/status");
    const uid_t uid = ::getuid();
    // Either capability alone lifts the limit, so both bits must be clear for it to bind.
    r.tasks_bind = uid != 0 && (self.effective_caps & (cap_sys_admin | cap_sys_resource)) == 0;
    // user_tasks stays 0 on this path, which is harmless because limit_shortfall ignores it in
    // both cases.
    if (!r.tasks_bind || r.tasks.rlim_cur == RLIM_INFINITY) return r;

    // Only needed when the limit binds: one look at every process.
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            // Process directories are named by their pid; other entries of /proc do not start with
            // a digit.
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            const StatusFields fields = read_status(std::string("/proc/") + entry->d_name + "/status");
            // A process that ended since it was listed has no uid here and is skipped. Threads are
            // added, not processes: one with 30 threads takes 30 from the limit.
            if (fields.real_uid && *fields.real_uid == uid) r.user_tasks += fields.threads;
        }
        ::closedir(proc);
    }
    return r;
}

}  // namespace nimbel::shell
