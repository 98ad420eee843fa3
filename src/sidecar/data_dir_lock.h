#pragma once

// The advisory lock that makes one shell instance the owner of a data
// directory. It lives outside the directory it guards, so that removing the
// directory (and its being made again by the server or the web engine) never
// frees it: an exclusive flock on a file in the user's runtime directory
// named after a digest of the directory's canonical path, removed by its
// holder when it lets go (one left by a killed holder is simply taken), and
// an abstract unix socket of that user and key bound beside it, which no
// file operation can take away: a start that finds the file gone (deleted,
// or the runtime directory cleaned) still finds the name bound. The
// directory itself is flocked too, as shells before this lock file did, so
// that such a shell still counts as the owner. Taking the lock puts nothing
// in the data directory. Held for as long as the object lives, and by every
// reaper started meanwhile until its clean-up is done (leftovers.h); the
// descriptors are close-on-exec, so the server never inherits them.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.h"
#include "src/common/unique_fd.h"

namespace nimbel::sidecar {

// Hex digest (128 bits of SHA-256) of a canonical data directory path: the
// key of its lock file and of its own bus name.
std::string data_dir_key(const std::filesystem::path& canonical_data_dir);

// The data directory as the lock knows it: its canonical path when it
// exists, else the path made absolute and normal.
std::filesystem::path canonical_data_dir(const std::filesystem::path& data_dir);

// A directory that may hold the lock file, in the order they are tried.
struct LockDirCandidate {
    std::filesystem::path path;
    bool create = false;  // made (0700, with its parents) when missing; the last resort only
};
// XDG_RUNTIME_DIR when absolute, then /run/user/<uid>, then a directory of
// the user's own cache directory `cache_dir` (none: not tried), which only
// the user can make. Shells of one account with or without XDG_RUNTIME_DIR
// in their environment meet in /run/user/<uid>, and at the abstract socket
// of the key wherever their lock files are.
std::vector<LockDirCandidate> lock_dir_candidates(std::optional<std::string_view> xdg_runtime_dir, uid_t uid,
                                                  const std::optional<std::filesystem::path>& cache_dir);

// What a directory found at a candidate's place is good for.
enum class LockDirFitness {
    usable,   // a directory (not a link) of this user that only the user can reach
    unfit,    // missing, not a directory, or not private: try the next candidate
    foreign,  // another account's: said once, and the next candidate tried
};
LockDirFitness lock_dir_fitness(bool exists, bool is_directory, uid_t owner, unsigned mode, uid_t user);

// The line for a place of the lock that another account owns:
// "[instance] the lock place /run/x is owned by another account (nobody, uid 65534); not used".
std::string foreign_lock_place_line(const std::filesystem::path& place, uid_t owner);

class DataDirLock {
public:
    enum class Outcome {
        acquired,  // this process holds the lock now
        held,      // another process holds it
    };

    struct Attempt {
        Outcome outcome = Outcome::held;
        std::unique_ptr<DataDirLock> lock;  // set when acquired
    };

    // Tries once, without waiting, in the user's runtime directory (from the
    // environment). `data_dir` must exist. Where no place for the lock file
    // is fit (each foreign one said on standard error), the directory's own
    // lock and the socket make the lock. Fails with the system's description
    // when the directory cannot be opened or locked for another reason.
    static Result<Attempt> try_acquire(const std::filesystem::path& data_dir);

    // The same with the lock file's directory given (none: no lock file).
    static Result<Attempt> try_acquire_in(const std::filesystem::path& data_dir,
                                          const std::optional<std::filesystem::path>& lock_dir);

    // The lock file's path; empty without one.
    const std::filesystem::path& file() const noexcept { return file_; }

    // Removes the lock file (when its path still names the file locked),
    // then lets the lock go.
    ~DataDirLock();
    DataDirLock(const DataDirLock&) = delete;
    DataDirLock& operator=(const DataDirLock&) = delete;

private:
    DataDirLock(UniqueFd file_fd, UniqueFd dir_fd, UniqueFd key_socket, std::filesystem::path file);
    UniqueFd file_fd_;
    UniqueFd dir_fd_;
    UniqueFd key_socket_;
    std::filesystem::path file_;
    std::vector<int> held_ids_;  // the reapers' copies
};

// The abstract socket name of a user's lock for a key (without the leading
// NUL): "nimbel-instance-<uid>-<key>".
std::string lock_socket_name(uid_t uid, const std::string& key);

}  // namespace nimbel::sidecar
