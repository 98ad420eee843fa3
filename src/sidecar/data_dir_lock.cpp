#include "src/sidecar/data_dir_lock.h"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>

#include "src/common/environment.h"
#include "src/common/fd_io.h"
#include "src/common/leftovers.h"
#include "src/sidecar/data_dir.h"

namespace nimbel::sidecar {
namespace {

constexpr std::size_t key_length = 32;  // hex digits: 128 bits

// 0: locked; EWOULDBLOCK: another holds it; else the error.
int lock_exclusively(int fd) {
    int rc;
    do {
        // Does not wait: a lock held elsewhere comes back at once as EWOULDBLOCK, and only an
        // interrupted call is repeated.
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// A place is named once a process, however often the lock is tried.
bool first_time_said(const std::filesystem::path& place) {
    static std::mutex lock;
    static std::set<std::filesystem::path> said;
    std::lock_guard guard(lock);
    return said.insert(place).second;
}

bool names_inode(const std::filesystem::path& path, const struct stat& locked) {
    struct stat now {};
    return ::stat(path.c_str(), &now) == 0 && now.st_dev == locked.st_dev && now.st_ino == locked.st_ino;
}

struct KeySocket {
    UniqueFd fd;        // bound and listening: this process holds the name
    bool held = false;  // another process of this user holds it
};

// The key's abstract socket: bound here, or found bound by a process of this
// user (held), or by someone else or in a way that cannot be told (then the
// file and directory locks alone decide, with a line for another account).
KeySocket bind_key_socket(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof address.sun_path) return {};
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        // Listening, so that a later start can ask who holds it; nobody is
        // ever accepted.
        if (::listen(fd.get(), SOMAXCONN) != 0) return {};
        return {std::move(fd), false};
    }
    if (errno != EADDRINUSE) return {};
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe || ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return {};
    ucred peer{};
    socklen_t peer_length = sizeof peer;
    if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0) return {};
    if (peer.uid == ::geteuid()) return {UniqueFd(), true};
    write_stderr_line("[instance] the lock name @" + name + " is held by another account (uid " +
                      std::to_string(peer.uid) + "); not used\n");
    return {};
}

// The directory for lock files of this user: the first usable candidate,
// the last one made when missing; each candidate of another account met on
// the way is said on standard error. None when no candidate is fit.
std::optional<std::filesystem::path> choose_lock_dir() {
    // A relative home gives a relative cache directory, which is not tried.
    const auto cache = xdg_base_dir(environment_value("XDG_CACHE_HOME"), home_directory(), ".cache");
    const auto candidates = lock_dir_candidates(environment_value("XDG_RUNTIME_DIR"), ::geteuid(), cache);
    for (const LockDirCandidate& candidate : candidates) {
        if (candidate.create) {
            // Only this user can make it: its parents are the user's own.
            // One left open is made private; another account's is refused.
            (void)create_data_dir(candidate.path);
        }
        struct stat st {};
        const bool exists = ::lstat(candidate.path.c_str(), &st) == 0;
        const LockDirFitness fitness =
            lock_dir_fitness(exists, exists && S_ISDIR(st.st_mode), st.st_uid, st.st_mode & 07777, ::geteuid());
        if (fitness == LockDirFitness::usable) return candidate.path;
        if (fitness == LockDirFitness::foreign && first_time_said(candidate.path)) {
            write_stderr_line(foreign_lock_place_line(candidate.path, st.st_uid) + "\n");
        }
    }
    return std::nullopt;
}

}  // namespace

std::string data_dir_key(const std::filesystem::path& canonical_data_dir) {
    const std::string& text = canonical_data_dir.native();
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()),
                                                text.size());
    // SHA-256 gives 64 hex digits, of which the first 32 are kept. The key is empty if GLib
    // returns no digest.
    std::string key = digest != nullptr ? std::string(digest).substr(0, key_length) : std::string();
    g_free(digest);
    return key;
}

std::filesystem::path canonical_data_dir(const std::filesystem::path& data_dir) {
    std::error_code error;
    // Resolves links but needs an existing path, which try_acquire_in ensures by opening the
    // directory first. The fallback only tidies the text: /a/./b/../c becomes /a/c.
    auto canonical = std::filesystem::canonical(data_dir, error);
    if (!error) return canonical;
    auto absolute = std::filesystem::absolute(data_dir, error);
    return (error ? data_dir : absolute).lexically_normal();
}

std::vector<LockDirCandidate> lock_dir_candidates(std::optional<std::string_view> xdg_runtime_dir, uid_t uid,
                                                  const std::optional<std::filesystem::path>& cache_dir) {
    std::vector<LockDirCandidate> candidates;
    if (xdg_runtime_dir && !xdg_runtime_dir->empty() && xdg_runtime_dir->front() == '/') {
        candidates.push_back({std::filesystem::path(*xdg_runtime_dir), false});
    }
    const std::filesystem::path run_user = "/run/user/" + std::to_string(uid);
    if (candidates.empty() || candidates.front().path != run_user) candidates.push_back({run_user, false});
    if (cache_dir && cache_dir->is_absolute()) candidates.push_back({*cache_dir / "nimbel-locks", true});
    return candidates;
}

LockDirFitness lock_dir_fitness(bool exists, bool is_directory, uid_t owner, unsigned mode, uid_t user) {
    if (!exists) return LockDirFitness::unfit;
    if (owner != user) return LockDirFitness::foreign;
    return is_directory && (mode & 077) == 0 ? LockDirFitness::usable : LockDirFitness::unfit;
}

std::string foreign_lock_place_line(const std::filesystem::path& place, uid_t owner) {
    std::string who = "uid " + std::to_string(owner);
    if (const passwd* entry = ::getpwuid(owner); entry != nullptr && entry->pw_name != nullptr) {
        who = std::string(entry->pw_name) + ", " + who;
    }
    return "[instance] the lock place " + place.string() + " is owned by another account (" + who + "); not used";
}

std::string lock_socket_name(uid_t uid, const std::string& key) {
    return "nimbel-instance-" + std::to_string(uid) + "-" + key;
}

DataDirLock::DataDirLock(UniqueFd file_fd, UniqueFd dir_fd, UniqueFd key_socket, std::filesystem::path file)
    : file_fd_(std::move(file_fd)),
      dir_fd_(std::move(dir_fd)),
      key_socket_(std::move(key_socket)),
      file_(std::move(file)) {
    // A reaper started from now on holds the lock too until it has removed
    // what its server left: no start takes the directory before.
    for (const UniqueFd* fd : {&file_fd_, &dir_fd_, &key_socket_}) {
        if (*fd) {
            if (const int id = hold_in_reapers(fd->get()); id != 0) held_ids_.push_back(id);
        }
    }
}

Result<DataDirLock::Attempt> DataDirLock::try_acquire(const std::filesystem::path& data_dir) {
    return try_acquire_in(data_dir, choose_lock_dir());
}

Result<DataDirLock::Attempt> DataDirLock::try_acquire_in(const std::filesystem::path& data_dir,
                                                         const std::optional<std::filesystem::path>& lock_dir) {
    using R = Result<Attempt>;
    UniqueFd dir_fd(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return R::fail(errno_text(errno));
    const std::string key = data_dir_key(canonical_data_dir(data_dir));

    UniqueFd file_fd;
    std::filesystem::path file;
    if (lock_dir) {
        file = *lock_dir / ("nimbel-instance-" + key + ".lock");
        // The holder removes the file before it lets go. A lock taken on a
        // file that was removed or replaced meanwhile guards nothing: then
        // again with the one the path names now.
        for (int attempt = 0;; ++attempt) {
            file_fd = UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
            if (!file_fd) return R::fail(file.string() + ": " + errno_text(errno));
            struct stat st {};
            if (::fstat(file_fd.get(), &st) != 0) return R::fail(file.string() + ": " + errno_text(errno));
            if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return R::ok(Attempt{Outcome::held, nullptr});
            const int error = lock_exclusively(file_fd.get());
            if (error == EWOULDBLOCK) return R::ok(Attempt{Outcome::held, nullptr});
            if (error != 0) return R::fail(errno_text(error));
            if (names_inode(file, st)) break;
            if (attempt >= 8) return R::ok(Attempt{Outcome::held, nullptr});
        }
    }
    if (const int dir_error = lock_exclusively(dir_fd.get()); dir_error != 0) {
        if (dir_error == EWOULDBLOCK) return R::ok(Attempt{Outcome::held, nullptr});
        return R::fail(errno_text(dir_error));
    }
    auto key_socket = bind_key_socket(lock_socket_name(::geteuid(), key));
    if (key_socket.held) return R::ok(Attempt{Outcome::held, nullptr});
    return R::ok(Attempt{Outcome::acquired,
                         std::unique_ptr<DataDirLock>(new DataDirLock(std::move(file_fd), std::move(dir_fd),
                                                                      std::move(key_socket.fd), std::move(file)))});
}

DataDirLock::~DataDirLock() {
    for (const int id : held_ids_) release_for_reapers(id);
    // Still locked while it goes, so no one else holds a lock on it; a file
    // that replaced it is someone else's.
    struct stat st {};
    if (file_fd_ && ::fstat(file_fd_.get(), &st) == 0 && names_inode(file_, st)) ::unlink(file_.c_str());
}

}  // namespace nimbel::sidecar
