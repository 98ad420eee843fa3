/*
 * Writes bytes to descriptors and sends the process's own lines through one shared writer for
 * standard error. The line functions forward to that writer, which in turn uses write_all to put
 * the bytes out. The writer is created by whichever of them is called first, and the exit flush
 * and the fork handlers are registered along with it.
 */
#include "src/common/fd_io.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

#include <cerrno>

#include "src/common/queued_line_writer.h"

namespace nimbel {
namespace {

QueuedLineWriter& stderr_writer();

QueuedLineWriter* make_stderr_writer() {
    auto* writer = new QueuedLineWriter(STDERR_FILENO);
    // A normal exit (return from main, exit) writes what is queued first.
    (void)std::atexit([] { (void)stderr_writer().flush_for(std::chrono::seconds(2)); });
    (void)::pthread_atfork([] { stderr_writer().before_fork(); }, [] { stderr_writer().after_fork(); },
                           [] { stderr_writer().after_fork(); });
    return writer;
}

// Never destroyed: threads may still write while the process exits.
QueuedLineWriter& stderr_writer() {
    // A local static is initialized once even when threads race to it, so the handlers are
    // registered once too.
    static QueuedLineWriter* const writer = make_stderr_writer();
    return *writer;
}

}  // namespace

int write_all(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that takes nothing and reports no error could repeat forever, so it ends the
        // loop as a failure.
        if (n == 0) return EIO;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void write_stderr_line(std::string_view line) noexcept { stderr_writer().submit(line); }

void write_stderr_line_limited(LimitedLineKind& kind, std::string_view line) noexcept {
    stderr_writer().submit_limited(kind, line);
}

void write_final_stderr_line(std::string_view line) noexcept { stderr_writer().write_final(line); }

void flush_stderr_lines(std::chrono::milliseconds limit) noexcept { (void)stderr_writer().flush_for(limit); }

}  // namespace nimbel
