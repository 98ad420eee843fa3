#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace nimbel {

// How often one kind of diagnostic line that others can cause is written:
// the first `burst` lines go out; while more keep coming, they are only
// counted, and once per period the count goes out as a summary. A period
// with no line at all ends the flood: the next line starts afresh.
//
// Plain state, no lock: its owner serializes the calls.
class LineRateLimit {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t default_burst = 5;
    static constexpr Clock::duration default_period = std::chrono::minutes(1);

    constexpr explicit LineRateLimit(std::size_t burst = default_burst,
                                     Clock::duration period = default_period) noexcept
        : burst_(burst), period_(period) {}

    // Whether a line arriving at `now` is written. Call take_summary first,
    // so that a period that is over is summed up before the line.
    bool admit(Clock::time_point now) noexcept;

    // The number of lines left out in the period that is over at `now`, or
    // none when no period is over or nothing was left out in it.
    std::optional<std::size_t> take_summary(Clock::time_point now) noexcept;

    // When the current period ends, while lines are held back in it.
    std::optional<Clock::time_point> summary_due() const noexcept;

private:
    std::size_t burst_;
    Clock::duration period_;
    bool active_ = false;    // a period runs
    bool flooding_ = false;  // the period follows one that left lines out: it writes none itself
    Clock::time_point period_end_{};
    std::size_t admitted_ = 0;
    std::size_t left_out_ = 0;
};

// One kind of line that a page or the server can cause, rate-limited: a
// static at the place that writes it. `head` names the kind in its summary
// line ("<head>: 12 more lines like this were left out in the last minute").
struct LimitedLineKind {
    std::string_view head;
    LineRateLimit limit{};
};
static_assert(std::is_trivially_destructible_v<LimitedLineKind>,
              "kinds are statics that a writer thread may still reach at exit");

// Lines for a descriptor (standard error), written by a thread of its own,
// so that a reader that stalls slows down no caller: a call only queues its
// line. The queue is bounded; a line that does not fit is dropped and
// counted, and the count goes out as a line of its own once writing
// resumes. Every line is handed over whole, with its "\n".
class QueuedLineWriter {
public:
    struct Bounds {
        std::size_t lines = 512;
        std::size_t bytes = 256 * 1024;
    };

    explicit QueuedLineWriter(int fd) noexcept : QueuedLineWriter(fd, Bounds{}) {}
    QueuedLineWriter(int fd, Bounds bounds) noexcept;
    // Writes what is queued (blocking, however long the reader takes), then
    // ends the thread.
    ~QueuedLineWriter();

    QueuedLineWriter(const QueuedLineWriter&) = delete;
    QueuedLineWriter& operator=(const QueuedLineWriter&) = delete;

    // Queues `line`. Without a writer thread (none could be started) the
    // line is written at once instead.
    void submit(std::string_view line) noexcept;
    // Queues `line` when the kind's rate limit lets it through; its summary
    // lines come from the writer thread when they are due.
    void submit_limited(LimitedLineKind& kind, std::string_view line) noexcept;
    // Writes whatever is queued and then `line`, in full, on the calling
    // thread, waiting for the reader as long as it takes: the last words
    // of a process before it exits.
    void write_final(std::string_view line) noexcept;
    // Waits until everything queued is written, at most `limit`; true when it was.
    bool flush_for(std::chrono::milliseconds limit) noexcept;

    // Around fork(2) (pthread_atfork): a child has no writer thread and
    // writes its lines at once.
    void before_fork() noexcept { mutex_.lock(); }
    void after_fork() noexcept { mutex_.unlock(); }

private:
    void enqueue_locked(std::string_view line);
    void ensure_thread_locked() noexcept;
    void run() noexcept;
    // Takes everything queued and writes it; the caller holds write_mutex_.
    void write_what_is_queued() noexcept;

    const int fd_;
    const Bounds bounds_;
    std::mutex write_mutex_;  // one writer of the descriptor at a time; taken before mutex_
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t dropped_ = 0;
    bool writing_ = false;
    bool stopping_ = false;
    bool thread_tried_ = false;
    int owner_pid_ = 0;  // the process the writer thread runs in
    std::thread thread_;
    std::vector<LimitedLineKind*> kinds_;
};

// "N lines were left out ..." for lines dropped from a full queue.
std::string dropped_lines_notice(std::size_t count);
// "<head>: N more lines like this were left out in the last minute".
std::string limited_lines_summary(std::string_view head, std::size_t count);

}  // namespace nimbel
