#pragma once

// The advisory lock that makes one shell instance the owner of a data
// directory. It lives outside the directory it guards, so that removing the
// directory (and its being made again by the server or the web engine) never
// frees it: an exclusive flock on a file in the user's runtime directory
// named after a digest of the directory's canonical path, removed by its
// holder when it lets go (one left by a killed holder is simply taken). The directory
// itself is flocked too, as shells before this lock file did, so that such a
// shell still counts as the owner. Taking the lock puts nothing in the data
// directory. Held for as long as the object lives; the descriptors are
// close-on-exec, so the server never inherits them.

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
    bool create = false;  // made (0700) when missing; the last resort only
};
// XDG_RUNTIME_DIR when absolute, then /run/user/<uid>, then a directory of
// the user's own under `temp_dir` (the shell gives /tmp). Shells of one account with or without
// XDG_RUNTIME_DIR in their environment meet in /run/user/<uid>.
std::vector<LockDirCandidate> lock_dir_candidates(std::optional<std::string_view> xdg_runtime_dir, uid_t uid,
                                                  const std::filesystem::path& temp_dir);

// What a directory found at a candidate's place is good for.
enum class LockDirFitness {
    usable,   // a directory (not a link) of this user that only the user can reach
    unfit,    // missing, or not private: try the next candidate
    foreign,  // the last resort belongs to another account: the lock counts as held
};
LockDirFitness lock_dir_fitness(bool exists, bool is_directory, uid_t owner, unsigned mode, uid_t user,
                                bool last_resort);

class DataDirLock {
public:
    enum class Outcome {
        acquired,  // this process holds the lock now
        held,      // another process holds it (or another account its place)
    };

    struct Attempt {
        Outcome outcome = Outcome::held;
        std::unique_ptr<DataDirLock> lock;  // set when acquired
    };

    // Tries once, without waiting, in the user's runtime directory (from the
    // environment). `data_dir` must exist. Fails with the system's
    // description when no place for the lock can be made or the directory
    // cannot be opened or locked for another reason.
    static Result<Attempt> try_acquire(const std::filesystem::path& data_dir);

    // The same with the lock file's directory given.
    static Result<Attempt> try_acquire_in(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& lock_dir);

    // The lock file's path.
    const std::filesystem::path& file() const noexcept { return file_; }

    // Removes the lock file, then lets the lock go.
    ~DataDirLock();
    DataDirLock(const DataDirLock&) = delete;
    DataDirLock& operator=(const DataDirLock&) = delete;

private:
    DataDirLock(UniqueFd file_fd, UniqueFd dir_fd, std::filesystem::path file)
        : file_fd_(std::move(file_fd)), dir_fd_(std::move(dir_fd)), file_(std::move(file)) {}
    UniqueFd file_fd_;
    UniqueFd dir_fd_;
    std::filesystem::path file_;
};

// The directory for lock files of this user: the first usable candidate,
// the last one made when missing. None (with `foreign` set) when the last
// resort belongs to another account.
struct LockDirChoice {
    std::optional<std::filesystem::path> dir;
    bool foreign = false;
};
Result<LockDirChoice> choose_lock_dir();

}  // namespace nimbel::sidecar
