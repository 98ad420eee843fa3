#include "src/main/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nimbel::shell {

bool open_missing_standard_streams() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number is `fd` itself, since every lower one is open.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0) return false;
        if (opened != fd) {
            ::close(opened);
            errno = EBADF;
            return false;
        }
    }
    return true;
}

}  // namespace nimbel::shell
