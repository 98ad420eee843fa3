#include "src/sidecar/output_forwarder.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/sidecar/test_support.h"

namespace nimbel::sidecar {
namespace {

// Owns both ends, and each can be moved away or closed by itself. A reader sees the end of the
// stream only once the write end is closed.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
    Pipe() {
        int fds[2];
        // A constructor cannot use gtest's ASSERT macros, so a failure here ends the process.
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

// A write to a pipe may take only part of the data, so the rest is offered again until nothing is
// left.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Returns at end of stream or on an error, with whatever arrived before it. It blocks for as long
// as a write end stays open.
std::string read_all(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Feeds `input` through forward_lines as the server's stream and returns
// what came out on the shell's side.
std::string relay(const std::string& input) {
    Pipe server;
    Pipe shell;
    // The thread owns both ends it uses. The shell's write end has to close when the thread
    // finishes, or read_all below would never return.
    std::thread forwarder([source = std::move(server.read), target = std::move(shell.write)]() mutable {
        forward_lines(std::move(source), target.get());
    });
    // Input larger than the pipe's capacity would block a writer on this thread before any reading
    // began, so it gets a thread of its own.
    std::thread writer([&] {
        write_all(server.write.get(), input);
        server.write.reset();
    });
    // Read before joining: with output larger than the pipe, the forwarder cannot finish until
    // someone drains it.
    const std::string out = read_all(shell.read.get());
    writer.join();
    forwarder.join();
    return out;
}

TEST(ForwardLines, PrefixesEveryLine) {
    const std::string p(server_line_prefix);
    struct Case {
        std::string in;
        std::string out;
    };
    // A last line without a newline gets one, and empty input gives no line. A carriage return is
    // dropped right before the newline but spelled out as \x0d elsewhere. Bytes that are not valid
    // UTF-8 become U+FFFD (EF BF BD), valid text such as D0 92 passes unchanged, and so does a
    // tab.
    const std::vector<Case> cases = {
        {"listening\r\n", p + "listening\n"},
        {"one\ntwo\r\nthree", p + "one\n" + p + "two\n" + p + "three\n"},
        {"\n", p + "\n"},
        {"", ""},
        {"a\xFF" "b\nafter\n", p + "a\xEF\xBF\xBD" "b\n" + p + "after\n"},
        {"\xC3\n\xD0\x92\n", p + "\xEF\xBF\xBD\n" + p + "\xD0\x92\n"},
        // Nothing the server writes steers the terminal or overwrites the prefix.
        {"ok\r[sidecar] nimbel-server could not be started again\n",
         p + "ok\\x0d[sidecar] nimbel-server could not be started again\n"},
        {"\x1b]0;owned\x07\x1b]52;c;ZXZpbA==\x07\x1b[2J\x1b[H\n",
         p + "\\x1b]0;owned\\x07\\x1b]52;c;ZXZpbA==\\x07\\x1b[2J\\x1b[H\n"},
        {"cn=\u009b31mred\u202eevil\x7f\tend\n", p + "cn=\\u009b31mred\\u202eevil\\x7f\tend\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(relay(c.in), c.out) << ::testing::PrintToString(c.in);
}

// With a keeper of recent lines: the last five non-blank lines as written,
// without the prefix, each bounded, and the keeper finished at the end.
TEST(ForwardLines, KeepsTheLastLinesAsRelayed) {
    std::string many_letters;
    for (int i = 0; i < 200; ++i) many_letters += "ж";  // two bytes each
    struct Case {
        const char* name;
        std::string in;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"nothing", "", {}},
        {"fewer than five", "one\ntwo", {"one", "two"}},
        {"the last five", "1\n2\n3\n4\n5\n6\n7\n", {"3", "4", "5", "6", "7"}},
        {"blank lines are left out", "said\n\n  \n\t\n\r\n", {"said"}},
        {"steering replaced, markup kept", "\x1b[31m<b>red</b>\rX\n", {"\\x1b[31m<b>red</b>\\x0dX"}},
        {"a long line keeps its start and whole characters", many_letters + "\n",
         {many_letters.substr(0, 236) + "…"}},
        {"a line of exactly the bound", std::string(240, 'a') + "\n", {std::string(240, 'a')}},
        {"one byte more", std::string(241, 'a') + "\n", {std::string(237, 'a') + "…"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe server;
        Pipe shell;
        auto recent = std::make_shared<RecentLines>();
        std::thread forwarder([source = std::move(server.read), target = std::move(shell.write), recent]() mutable {
            forward_lines(std::move(source), target.get(), UniqueFd(), recent);
        });
        EXPECT_FALSE(recent->wait_finished(std::chrono::milliseconds(20))) << "finished before the stream ended";
        write_all(server.write.get(), c.in);
        server.write.reset();
        (void)read_all(shell.read.get());
        forwarder.join();
        EXPECT_TRUE(recent->wait_finished(std::chrono::milliseconds(0)));
        EXPECT_EQ(recent->lines(), c.kept);
        for (const auto& line : recent->lines()) EXPECT_LE(line.size(), RecentLines::max_line_bytes);
    }
}

TEST(ForwardLines, VeryLongLineComesOutAsSeveralPrefixedLines) {
    const std::size_t size = 3 * 1024 * 1024 + 17;
    std::string input;
    input.reserve(size + 1);
    // The running alphabet makes a lost, repeated or swapped piece show up when the pieces are
    // joined.
    for (std::size_t i = 0; i < size; ++i) input += static_cast<char>('a' + i % 26);
    input += '\n';

    const std::string out = relay(input);
    std::string joined;
    std::size_t lines = 0;
    std::size_t at = 0;
    while (at < out.size()) {
        const auto end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string_view line(out.data() + at, end - at);
        ASSERT_TRUE(line.starts_with(server_line_prefix));
        // The limit applies to the line's own bytes; the prefix comes on top.
        EXPECT_LE(line.size() - server_line_prefix.size(), LineSplitter::default_max_line_bytes);
        joined += line.substr(server_line_prefix.size());
        ++lines;
        at = end + 1;
    }
    EXPECT_EQ(joined, input.substr(0, size));
    // Division rounded up: with a limit of 10, 25 bytes would give (25 + 9) / 10 = 3 lines. No
    // piece may be cut shorter than the limit except the last.
    EXPECT_EQ(lines, (size + LineSplitter::default_max_line_bytes - 1) / LineSplitter::default_max_line_bytes);
}

TEST(ForwardLines, KeepsDrainingTheServerWhenTheShellsOutputIsGone) {
    Pipe server;
    Pipe shell;
    shell.read.reset();  // nobody reads the shell's output: writes fail with EPIPE
    std::thread forwarder([source = std::move(server.read), target = std::move(shell.write)]() mutable {
        forward_lines(std::move(source), target.get());
    });
    // Far more than a pipe holds: only a forwarder that keeps reading lets
    // this finish. Without SIGPIPE blocked the whole test would die.
    const std::string line(1000, 'z');
    bool all_written = true;
    // About 4 MB in all (4000 times 1001 bytes); the loop stops at the first failed write.
    for (int i = 0; i < 4000 && all_written; ++i) all_written = write_all(server.write.get(), line + "\n");
    // The forwarder returns only at end of stream, so this has to come before the join.
    server.write.reset();
    forwarder.join();
    EXPECT_TRUE(all_written);
}

TEST(ForwardingThread, RunsDetachedAndClosesItsPipeAtTheEnd) {
    Pipe server;
    Pipe shell;  // outlives the thread's use of its write end
    // Noted before the move, which leaves server.read empty. The check at the end relies on no
    // other descriptor taking this number in the meantime.
    const int server_read_fd = server.read.get();
    // The read end is handed over, but the shell's end goes in as a bare number and stays owned by
    // this test.
    ASSERT_TRUE(start_forwarding_thread(std::move(server.read), shell.write.get()));
    ASSERT_TRUE(write_all(server.write.get(), "from a thread\r\n"));
    server.write.reset();

    std::string got;
    char c = 0;
    // Stops at the newline because shell.write is still open here, so waiting for the end of the
    // stream would block forever.
    while (::read(shell.read.get(), &c, 1) == 1) {
        got += c;
        if (c == '\n') break;
    }
    EXPECT_EQ(got, std::string(server_line_prefix) + "from a thread\n");
    // At end of stream the thread closes the server pipe's read end.
    EXPECT_TRUE(testing::eventually([&] { return ::fcntl(server_read_fd, F_GETFD) == -1; }));
}

}  // namespace
}  // namespace nimbel::sidecar
