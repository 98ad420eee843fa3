/*
 * Builds a complete file under a temporary name and only then gives it its final one. The
 * temporary lies in the same directory, since rename and link do not work across file systems.
 * Writing, syncing and naming each need the step before to have succeeded, while the close always
 * happens, and the first error is the one returned.
 */
#include "src/common/file_publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "src/common/fd_io.h"
#include "src/common/unique_fd.h"

namespace nimbel {
namespace {

// With the process id, this keeps the temporaries of threads that publish to the same path apart.
std::atomic<unsigned> temporary_serial{0};

// A name of its own for the temporary, hidden, beside the final file, and
// never much longer than a short name even when the final one is long.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    return path.parent_path() / ("." + path.filename().string().substr(0, 64) + "." + std::to_string(::getpid()) + "-" +
                                 std::to_string(temporary_serial.fetch_add(1)) + ".tmp");
}

}  // namespace

int publish_file(const std::filesystem::path& path, std::string_view content, FilePublish how) noexcept {
    try {
        std::filesystem::path temporary;
        UniqueFd file;
        // O_EXCL refuses a name that is already taken, perhaps by a file from an earlier process
        // with this id; each retry uses the next serial.
        for (int attempt = 0; attempt < 16 && !file; ++attempt) {
            temporary = temporary_beside(path);
            const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) return errno;
            file.reset(fd);
        }
        if (!file) return EEXIST;

        int error = write_all(file.get(), content);
        if (error == 0 && ::fsync(file.get()) != 0) error = errno;
        // Closing can report a late write error, so it counts, but it must not hide an earlier
        // one.
        if (const int closed = file.close(); error == 0) error = closed;
        if (error == 0) {
            if (how == FilePublish::replace) {
                if (::rename(temporary.c_str(), path.c_str()) == 0) return 0;
            } else if (::link(temporary.c_str(), path.c_str()) == 0) {
                (void)::unlink(temporary.c_str());
                return 0;
            }
            // Saved before the unlink below, which may change errno.
            error = errno;
        }
        (void)::unlink(temporary.c_str());
        return error;
    } catch (...) {
        return ENOMEM;
    }
}

}  // namespace nimbel
