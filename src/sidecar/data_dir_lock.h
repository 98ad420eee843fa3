#pragma once

// The advisory lock that makes one shell instance the owner of a data
// directory: an exclusive flock on the directory itself, so taking it puts
// nothing in the directory. Held for as long as the object lives; the
// descriptor is close-on-exec, so the server never inherits it.

#include <filesystem>
#include <memory>

#include "src/common/result.h"
#include "src/common/unique_fd.h"

namespace nimbel::sidecar {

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

    // Tries once, without waiting. Fails with the system's description when
    // the directory cannot be opened or locked for another reason.
    static Result<Attempt> try_acquire(const std::filesystem::path& dir);

    DataDirLock(const DataDirLock&) = delete;
    DataDirLock& operator=(const DataDirLock&) = delete;

private:
    explicit DataDirLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace nimbel::sidecar
