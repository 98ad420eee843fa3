/*
 * Runs QueuedLineWriter against real pipes, because its promises concern a reader that is slow,
 * late or silent. One test fills a small pipe so that writes cannot progress, then checks that
 * callers return and that dropped lines are counted in place. The others check that the final line
 * keeps its order and that a limited kind's summary comes without further input. In each test the
 * pipe is declared before the writer, so its descriptors outlive it.
 */
#include "src/common/queued_line_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "src/common/unique_fd.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;

// A pipe whose buffer is one page, full: its reader has stalled.
struct StalledPipe {
    UniqueFd read;
    UniqueFd write;
    // Bytes written to fill the pipe; read_until strips exactly this many from the front.
    std::size_t filler = 0;
    StalledPipe() {
        int fds[2];
        // A constructor cannot use the ASSERT macros, so a failed setup ends the process.
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        read.reset(fds[0]);
        write.reset(fds[1]);
        (void)::fcntl(write.get(), F_SETPIPE_SZ, 4096);
        // Non-blocking mode is needed only while filling, so that the write to the full pipe fails
        // instead of hanging. The saved flags are put back afterwards, and the writer meets a pipe
        // that blocks.
        const int flags = ::fcntl(write.get(), F_GETFL);
        ::fcntl(write.get(), F_SETFL, flags | O_NONBLOCK);
        // If the buffer is 4096 bytes, eight writes of 512 fill it exactly and the ninth fails.
        const std::string block(512, '.');
        for (ssize_t n; (n = ::write(write.get(), block.data(), block.size())) > 0;) filler += static_cast<std::size_t>(n);
        ::fcntl(write.get(), F_SETFL, flags);
    }
    // Reads until `done` says what came is enough, for at most `limit`;
    // the filler is left out.
    std::string read_until(const std::function<bool(const std::string&)>& done, std::chrono::seconds limit = 60s) {
        std::string all;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{read.get(), POLLIN, 0};
            // The short timeout lets the loop look at the deadline again while the pipe is silent.
            if (::poll(&p, 1, 100) <= 0) {
                // The size is tested first because substr throws when the text is shorter than the
                // filler.
                if (all.size() >= filler && done(all.substr(filler))) break;
                continue;
            }
            const ssize_t n = ::read(read.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            all.append(buffer, static_cast<std::size_t>(n));
            if (all.size() >= filler && done(all.substr(filler))) break;
        }
        return all.size() >= filler ? all.substr(filler) : std::string();
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

const std::string notice_tail = " lines were left out of standard error while it was not being read";

// How many of "line 0", "line 1", ... a text accounts for: written, or
// counted in a notice.
int accounted(const std::string& text) {
    int next = 0;
    for (const auto& line : lines_of(text)) {
        if (line.rfind("line ", 0) == 0) {
            next = std::stoi(line.substr(5)) + 1;
        } else if (line.size() > notice_tail.size()) {
            next += std::stoi(line);
        }
    }
    return next;
}

TEST(QueuedLineWriter, AStalledReaderHoldsUpNoCallerAndDroppedLinesAreCounted) {
    StalledPipe pipe;
    constexpr int count = 200;
    QueuedLineWriter writer(pipe.write.get(), {8, 64 * 1024});
    // With writes on the caller's thread this would never end: the pipe is full.
    auto submitted = std::async(std::launch::async, [&] {
        for (int i = 0; i < count; ++i) writer.submit("line " + std::to_string(i) + "\n");
    });
    // Nothing has been read from the pipe yet, so finishing here shows that submit() does not
    // depend on the reader.
    ASSERT_EQ(submitted.wait_for(60s), std::future_status::ready) << "a caller waited for the reader";

    const std::string out =
        pipe.read_until([&](const std::string& text) { return accounted(text) >= count; });
    // The lines that fitted, in order, and for each run of dropped ones a
    // line with its count in its place: every line is accounted for, and
    // only as many are held as the queue's bound lets in.
    const auto out_lines = lines_of(out);
    int next = 0;
    int written = 0;
    int notices = 0;
    for (const auto& line : out_lines) {
        if (line.rfind("line ", 0) == 0) {
            const int number = std::stoi(line.substr(5));
            // A lower number would mean a line repeated, out of order, or also counted as dropped.
            EXPECT_GE(number, next) << out;
            // Before the first notice no number may be missing.
            EXPECT_TRUE(number == next || notices > 0) << out;
            next = number + 1;
            ++written;
        } else {
            // Checked first, because the subtraction below would wrap around for a shorter line.
            ASSERT_GE(line.size(), notice_tail.size()) << line;
            ASSERT_EQ(line.substr(line.size() - notice_tail.size()), notice_tail) << line;
            next += std::stoi(line);
            ++notices;
        }
    }
    EXPECT_EQ(next, count) << out;
    EXPECT_GE(notices, 1);
    EXPECT_LE(written, 3 * 8) << out;
    EXPECT_TRUE(writer.flush_for(60s));
}

TEST(QueuedLineWriter, FinalLineComesAfterEverythingQueuedAndWhole) {
    UniqueFd read_end;
    UniqueFd write_end;
    {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
    std::string expected;
    {
        // The inner scope destroys the writer before its descriptor is closed.
        QueuedLineWriter writer(write_end.get());
        for (int i = 0; i < 50; ++i) {
            const std::string line = "queued " + std::to_string(i) + "\n";
            writer.submit(line);
            expected += line;
        }
        // Nothing reads until everything is written. That works because the 490 queued bytes and
        // these 3008 fit in a Linux pipe of default size.
        const std::string last = "fatal: " + std::string(3000, 'x') + "\n";
        writer.write_final(last);
        expected += last;
    }
    // Without this the read loop would never see the end of the stream and would block.
    write_end.reset();
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(out, expected);
}

TEST(QueuedLineWriter, LimitedKindWritesAFewThenItsSummaryWhenDue) {
    UniqueFd read_end;
    UniqueFd write_end;
    {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
    // Three lines pass, so 1000 - 3 = 997 are counted. The kind is declared before the writer and
    // so outlives it.
    LimitedLineKind kind{"page said", LineRateLimit(3, 300ms)};
    QueuedLineWriter writer(write_end.get());
    for (int i = 0; i < 1000; ++i) writer.submit_limited(kind, "page said " + std::to_string(i) + "\n");
    // Nothing more arrives: the summary comes from the writer's own timer.
    std::string out;
    const std::string summary = "page said: 997 more lines like this were left out in the last minute\n";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    char buffer[4096];
    // Stops at the summary, not at end of file: the writing end stays open throughout.
    while (out.find(summary) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{read_end.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(out, "page said 0\npage said 1\npage said 2\n" + summary);
}

}  // namespace
}  // namespace nimbel
