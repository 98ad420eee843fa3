#include "src/sidecar/stale_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/common/environment.h"

namespace nimbel::sidecar {
namespace {

bool absent(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

Status remove_stale_file(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) == 0) return Status::ok();
    const int error = errno;
    if (absent(error)) return Status::ok();
    // A read-only file system refuses even to look for a file to unlink:
    // one that is not there is still fine.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 && absent(errno)) return Status::ok();
    return Status::fail("failed to remove the stale file " + file.string() + ": " + errno_text(error));
}

}  // namespace nimbel::sidecar
