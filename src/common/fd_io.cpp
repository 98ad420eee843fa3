#include "src/common/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace nimbel {

int write_all(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void write_stderr_line(std::string_view line) noexcept { (void)write_all(STDERR_FILENO, line); }

}  // namespace nimbel
