#include "src/platform/app/shell_application.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "src/common/fd_io.h"

namespace nimbel::platform::gtk {
namespace {

// Reads `fd` until `needle` has come or `limit_ms` has passed.
std::string read_until(int fd, const std::string& needle, int limit_ms) {
    std::string text;
    char buffer[4096];
    for (int waited = 0; text.find(needle) == std::string::npos && waited < limit_ms; waited += 100) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// A child whose standard error is a full pipe that nobody reads logs a
// thousand warnings through GLib: it gets past them (with GLib's own writer
// it would wait in write(2) until the pipe is read), and once the pipe is
// read the warnings come out in GLib's format.
TEST(GlibLogWriter, WarningsWaitForNoReaderOfStandardError) {
    int err_pipe[2];
    int report_pipe[2];
    ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report_pipe, O_CLOEXEC), 0);
    (void)::fcntl(err_pipe[1], F_SETPIPE_SZ, 4096);
    ::fcntl(err_pipe[1], F_SETFL, O_NONBLOCK);
    std::size_t filler = 0;
    const std::string block(512, '.');
    for (ssize_t n; (n = ::write(err_pipe[1], block.data(), block.size())) > 0;) filler += static_cast<std::size_t>(n);
    ::fcntl(err_pipe[1], F_SETFL, 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(err_pipe[1], STDERR_FILENO);
        route_glib_log_through_stderr_queue();
        for (int i = 0; i < 1000; ++i) g_warning("warning %d", i);
        (void)!::write(report_pipe[1], "past\n", 5);
        nimbel::flush_stderr_lines(std::chrono::seconds(60));
        ::_exit(0);
    }
    ::close(err_pipe[1]);
    ::close(report_pipe[1]);
    const std::string report = read_until(report_pipe[0], "past\n", 60000);
    EXPECT_EQ(report, "past\n") << "the child waited for its standard error";

    const std::string out = read_until(err_pipe[0], "warning 0\n", 60000);
    ASSERT_GE(out.size(), filler);
    const std::string logged = out.substr(filler);
    EXPECT_NE(logged.find("WARNING **: "), std::string::npos) << logged.substr(0, 300);
    EXPECT_NE(logged.find("warning 0\n"), std::string::npos) << logged.substr(0, 300);
    // Drain the rest so the child can end.
    char buffer[4096];
    while (::read(err_pipe[0], buffer, sizeof buffer) > 0) {
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(err_pipe[0]);
    ::close(report_pipe[0]);
}

}  // namespace
}  // namespace nimbel::platform::gtk
