#include "src/sidecar/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "src/common/environment.h"

namespace nimbel::sidecar {

Result<DataDirLock::Attempt> DataDirLock::try_acquire(const std::filesystem::path& dir) {
    using R = Result<Attempt>;
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return R::fail(errno_text(errno));
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK) return R::ok(Attempt{Outcome::held, nullptr});
        return R::fail(errno_text(errno));
    }
    return R::ok(Attempt{Outcome::acquired, std::unique_ptr<DataDirLock>(new DataDirLock(std::move(fd)))});
}

}  // namespace nimbel::sidecar
