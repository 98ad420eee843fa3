/*
 * Lets one holder at a time claim a data directory, through flock locks on a file in a private
 * lock directory and on the data directory itself. The file's name comes from a hash of the
 * resolved data path, so different spellings of one directory meet at one file. A lock directory
 * is chosen first, then the file is opened, checked and locked, and the data directory is locked
 * last. The resulting object owns both descriptors and removes the file when it is destroyed. A
 * place or file that belongs to someone else is reported as held, not as an error.
 */
#include "src/sidecar/data_dir_lock.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/common/environment.h"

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

LockDirFitness fitness_of(const std::filesystem::path& dir, bool last_resort) {
    struct stat st {};
    // lstat judges a symbolic link as the link itself, which is not a directory and so cannot pass
    // as private. Any lstat failure counts as a missing directory.
    if (::lstat(dir.c_str(), &st) != 0) return lock_dir_fitness(false, false, 0, 0, ::geteuid(), last_resort);
    return lock_dir_fitness(true, S_ISDIR(st.st_mode), st.st_uid, st.st_mode & 07777, ::geteuid(), last_resort);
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
                                                  const std::filesystem::path& temp_dir) {
    // In order of preference. For uid 1000 with XDG_RUNTIME_DIR set to /run/user/1000, the list is
    // that path once, then nimbel-1000 under `temp_dir`. Only this last entry has the create flag,
    // which choose_lock_dir also takes as the mark of the last resort.
    std::vector<LockDirCandidate> candidates;
    if (xdg_runtime_dir && !xdg_runtime_dir->empty() && xdg_runtime_dir->front() == '/') {
        candidates.push_back({std::filesystem::path(*xdg_runtime_dir), false});
    }
    const std::filesystem::path run_user = "/run/user/" + std::to_string(uid);
    if (candidates.empty() || candidates.front().path != run_user) candidates.push_back({run_user, false});
    candidates.push_back({temp_dir / ("nimbel-" + std::to_string(uid)), true});
    return candidates;
}

LockDirFitness lock_dir_fitness(bool exists, bool is_directory, uid_t owner, unsigned mode, uid_t user,
                                bool last_resort) {
    // A missing last resort is unfit rather than foreign, and that is what lets choose_lock_dir
    // create it.
    if (!exists) return LockDirFitness::unfit;
    const bool private_dir = is_directory && owner == user && (mode & 077) == 0;
    if (private_dir) return LockDirFitness::usable;
    // Another account's (or a link, a file, an open directory) at the place
    // of last resort: whoever made it may hold the lock there.
    return last_resort ? LockDirFitness::foreign : LockDirFitness::unfit;
}

Result<LockDirChoice> choose_lock_dir() {
    using R = Result<LockDirChoice>;
    // Not TMPDIR: two starts of one account must meet at one place whatever
    // their environments say.
    const std::filesystem::path temp = "/tmp";
    const auto runtime = environment_value("XDG_RUNTIME_DIR");
    const auto candidates =
        lock_dir_candidates(runtime ? std::optional<std::string_view>(*runtime) : std::nullopt, ::geteuid(), temp);
    for (const LockDirCandidate& candidate : candidates) {
        LockDirFitness fitness = fitness_of(candidate.path, candidate.create);
        if (fitness == LockDirFitness::unfit && candidate.create) {
            // EEXIST is no failure, as another start may have made the directory since the first
            // look. The second look decides whether it is usable.
            if (::mkdir(candidate.path.c_str(), 0700) != 0 && errno != EEXIST) {
                return R::fail(candidate.path.string() + ": " + errno_text(errno));
            }
            fitness = fitness_of(candidate.path, true);
        }
        if (fitness == LockDirFitness::usable) return R::ok(LockDirChoice{candidate.path, false});
        if (fitness == LockDirFitness::foreign) return R::ok(LockDirChoice{std::nullopt, true});
    }
    return R::fail("no private runtime directory");
}

Result<DataDirLock::Attempt> DataDirLock::try_acquire(const std::filesystem::path& data_dir) {
    using R = Result<Attempt>;
    auto choice = choose_lock_dir();
    if (!choice) return R::fail(choice.error());
    if (choice.value().foreign) return R::ok(Attempt{Outcome::held, nullptr});
    return try_acquire_in(data_dir, *choice.value().dir);
}

Result<DataDirLock::Attempt> DataDirLock::try_acquire_in(const std::filesystem::path& data_dir,
                                                         const std::filesystem::path& lock_dir) {
    using R = Result<Attempt>;
    // Fails when the data directory is missing, so it must be created beforehand. The descriptor
    // is kept for the second lock below.
    UniqueFd dir_fd(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return R::fail(errno_text(errno));

    std::filesystem::path file = lock_dir / ("nimbel-instance-" + data_dir_key(canonical_data_dir(data_dir)) + ".lock");
    // The holder removes the file before it lets go. A lock taken on a file
    // that was removed meanwhile guards nothing: then again with the new one.
    for (int attempt = 0;; ++attempt) {
        // O_NOFOLLOW refuses a link under this name. O_CLOEXEC matters for the lock: flock belongs
        // to the open file description, so a started program that inherited the descriptor could
        // keep the lock held after this process ends.
        UniqueFd file_fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
        if (!file_fd) return R::fail(file.string() + ": " + errno_text(errno));
        struct stat st {};
        if (::fstat(file_fd.get(), &st) != 0) return R::fail(file.string() + ": " + errno_text(errno));
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return R::ok(Attempt{Outcome::held, nullptr});
        const int error = lock_exclusively(file_fd.get());
        if (error == EWOULDBLOCK) return R::ok(Attempt{Outcome::held, nullptr});
        if (error != 0) return R::fail(errno_text(error));
        struct stat now {};
        // Compares the locked file with the one the name leads to now. Say a holder unlinks inode
        // 10 and exits: this start may get the lock on 10 while another has created inode 11 under
        // the same name. Seeing 11, it tries again.
        const bool same = ::stat(file.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
        if (!same) {
            // Attempts 0 to 7 may repeat and the ninth gives up as held. Each repeat closes its
            // descriptor first, which drops the useless lock.
            if (attempt < 8) continue;
            return R::ok(Attempt{Outcome::held, nullptr});
        }
        // Two starts with different XDG_RUNTIME_DIR values can lock different files; this lock on
        // the data directory itself still makes them meet. If it fails, the return closes
        // `file_fd` and so gives up the first lock.
        if (const int dir_error = lock_exclusively(dir_fd.get()); dir_error != 0) {
            if (dir_error == EWOULDBLOCK) return R::ok(Attempt{Outcome::held, nullptr});
            return R::fail(errno_text(dir_error));
        }
        return R::ok(Attempt{Outcome::acquired, std::unique_ptr<DataDirLock>(new DataDirLock(
                                                    std::move(file_fd), std::move(dir_fd), std::move(file)))});
    }
}

// The body runs before the members are destroyed, so the descriptors still hold the locks during
// the unlink. In the reverse order, a new start could lock the file just before its name is
// removed.
DataDirLock::~DataDirLock() {
    // Still locked while it goes, so no one else holds a lock on it.
    if (file_fd_) ::unlink(file_.c_str());
}

}  // namespace nimbel::sidecar
