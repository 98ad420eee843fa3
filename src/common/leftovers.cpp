#include "src/common/leftovers.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include <map>
#include <mutex>

#include "src/common/reaper_records.h"

namespace nimbel {
namespace {

struct Registry {
    std::mutex lock;
    std::string records;
    std::map<int, UniqueFd> lifelines;
    std::map<int, UniqueFd> held;
    int next_id = 1;
};

Registry& registry() {
    static Registry* const instance = new Registry;  // never destroyed: threads outlive main
    return *instance;
}

// Never blocks and never raises SIGPIPE: a reaper that has ended or stalls
// is not the shell's problem.
void send_all(int fd, const std::string& bytes) noexcept {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

void leave_for_reaper(Leftover kind, const std::filesystem::path& path) noexcept {
    try {
        const std::string record = reaper_record(static_cast<char>(kind), path.string());
        Registry& r = registry();
        std::lock_guard guard(r.lock);
        r.records += record;
        for (const auto& [id, fd] : r.lifelines) send_all(fd.get(), record);
    } catch (...) {
    }
}

int attach_lifeline(UniqueFd fd) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    send_all(fd.get(), r.records);
    // A counter rather than the descriptor's number, which the system hands out again after a
    // close: releasing an id a second time then finds nothing and cannot close somebody else's
    // lifeline.
    const int id = r.next_id++;
    r.lifelines.emplace(id, std::move(fd));
    return id;
}

int hold_in_reapers(int fd) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy) return 0;
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    const int id = r.next_id++;
    r.held.emplace(id, std::move(copy));
    return id;
}

void release_for_reapers(int id) noexcept {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.lifelines.erase(id);
    r.held.erase(id);
}

std::vector<UniqueFd> reaper_held_descriptors(int min_fd) {
    std::vector<UniqueFd> out;
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    for (const auto& [id, fd] : r.held) {
        if (out.size() == max_reaper_held_fds) break;
        UniqueFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, min_fd));
        if (copy) out.push_back(std::move(copy));
    }
    return out;
}

}  // namespace nimbel
