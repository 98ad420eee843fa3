#include "src/common/queued_line_writer.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "src/common/fd_io.h"

namespace nimbel {

bool LineRateLimit::admit(Clock::time_point now) noexcept {
    if (active_ && now >= period_end_ && left_out_ == 0) active_ = false;
    if (!active_) {
        active_ = true;
        flooding_ = false;
        period_end_ = now + period_;
        admitted_ = 0;
        left_out_ = 0;
    }
    if (!flooding_ && admitted_ < burst_) {
        ++admitted_;
        return true;
    }
    ++left_out_;
    return false;
}

std::optional<std::size_t> LineRateLimit::take_summary(Clock::time_point now) noexcept {
    if (!active_ || now < period_end_) return std::nullopt;
    if (left_out_ == 0) {
        active_ = false;
        return std::nullopt;
    }
    const std::size_t count = left_out_;
    // Lines kept coming: the next period writes none of its own, only its
    // count, until a period passes without any.
    flooding_ = true;
    period_end_ = now + period_;
    admitted_ = 0;
    left_out_ = 0;
    return count;
}

std::optional<LineRateLimit::Clock::time_point> LineRateLimit::summary_due() const noexcept {
    if (!active_ || left_out_ == 0) return std::nullopt;
    return period_end_;
}

std::string dropped_lines_notice(std::size_t count) {
    return std::to_string(count) + " lines were left out of standard error while it was not being read\n";
}

std::string limited_lines_summary(std::string_view head, std::size_t count) {
    return std::string(head) + ": " + std::to_string(count) + " more lines like this were left out in the last minute\n";
}

QueuedLineWriter::QueuedLineWriter(int fd, Bounds bounds) noexcept : fd_(fd), bounds_(bounds) {}

QueuedLineWriter::~QueuedLineWriter() {
    {
        // run checks the flag and starts to wait under the same mutex, so the wake-up cannot fall
        // between the two and be lost.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void QueuedLineWriter::enqueue_locked(std::string_view line) {
    // The byte bound holds for an empty queue too: with the defaults, a line of 300 KiB is dropped
    // at once.
    if (queue_.size() >= bounds_.lines || queued_bytes_ + line.size() > bounds_.bytes) {
        ++dropped_;
        return;
    }
    queue_.emplace_back(line);
    // Added after the line is in, so that a failed allocation leaves the total matching the queue.
    queued_bytes_ += line.size();
}

void QueuedLineWriter::ensure_thread_locked() noexcept {
    if (thread_tried_) return;
    // Set before the attempt and never cleared: after one failed start, every submit writes
    // directly.
    thread_tried_ = true;
    // The thread takes no signal: they are for the main thread, and a
    // reader that went away must not end the process with SIGPIPE.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so the block is in place before the start
    // and lifted after it.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        thread_ = std::thread([this] { run(); });
        owner_pid_ = ::getpid();
    } catch (...) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void QueuedLineWriter::submit(std::string_view line) noexcept {
    bool forked = false;
    {
        std::lock_guard lock(mutex_);
        ensure_thread_locked();
        // A forked child inherits a thread_ that looks joinable although the thread runs only in
        // the parent; the process id tells them apart.
        forked = thread_.joinable() && owner_pid_ != ::getpid();
        if (thread_.joinable() && !forked) {
            try {
                enqueue_locked(line);
            } catch (...) {
                ++dropped_;
            }
            work_.notify_one();
            return;
        }
    }
    if (forked) {
        // The parent's writer may have held the descriptor's lock at the fork.
        (void)write_all(fd_, line);
        return;
    }
    // There is no writer thread, so callers take turns at the descriptor to keep their lines
    // whole.
    std::lock_guard write(write_mutex_);
    (void)write_all(fd_, line);
}

void QueuedLineWriter::submit_limited(LimitedLineKind& kind, std::string_view line) noexcept {
    std::string summary;
    bool admitted = false;
    {
        std::lock_guard lock(mutex_);
        try {
            // The kind is remembered by address, once, and run keeps using it, so it must live as
            // long as the writer.
            if (std::find(kinds_.begin(), kinds_.end(), &kind) == kinds_.end()) kinds_.push_back(&kind);
        } catch (...) {
            return;  // no room to keep track of it: better silent than unlimited
        }
        const auto now = LineRateLimit::Clock::now();
        try {
            // Under the default limit, 17 quick lines mean 5 written and 12 counted. The next line
            // after the minute brings a summary of 12, unless run was quicker, and is itself only
            // counted.
            if (const auto left_out = kind.limit.take_summary(now)) summary = limited_lines_summary(kind.head, *left_out);
        } catch (...) {
        }
        admitted = kind.limit.admit(now);
    }
    // Done with mutex_ released, because submit locks it again.
    if (!summary.empty()) submit(summary);
    if (admitted) submit(line);
    // The writer thread sleeps until the next summary of any kind is due;
    // this kind may just have begun to hold lines back.
    std::lock_guard lock(mutex_);
    work_.notify_one();
}

void QueuedLineWriter::write_final(std::string_view line) noexcept {
    bool forked = false;
    {
        std::lock_guard lock(mutex_);
        forked = thread_.joinable() && owner_pid_ != ::getpid();
    }
    // What the child sees in the queue is a copy of lines that the parent's thread still writes,
    // so only the new line goes out.
    if (forked) {
        (void)write_all(fd_, line);
        return;
    }
    std::lock_guard write(write_mutex_);
    write_what_is_queued();
    (void)write_all(fd_, line);
}

void QueuedLineWriter::write_what_is_queued() noexcept {
    std::deque<std::string> batch;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        queued_bytes_ = 0;
        dropped = std::exchange(dropped_, 0);
    }
    for (const auto& line : batch) (void)write_all(fd_, line);
    if (dropped != 0) {
        try {
            (void)write_all(fd_, dropped_lines_notice(dropped));
        } catch (...) {
        }
    }
}

bool QueuedLineWriter::flush_for(std::chrono::milliseconds limit) noexcept {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: a batch may have been taken but not yet written, which
    // writing_ tells.
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && dropped_ == 0 && !writing_; });
}

void QueuedLineWriter::run() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto now = LineRateLimit::Clock::now();
        std::optional<LineRateLimit::Clock::time_point> next_summary;
        for (LimitedLineKind* kind : kinds_) {
            try {
                if (const auto left_out = kind->limit.take_summary(now)) {
                    enqueue_locked(limited_lines_summary(kind->head, *left_out));
                }
            } catch (...) {
            }
            // The earliest due time among the kinds limits the sleep below; a kind that holds
            // nothing back sets none.
            if (const auto due = kind->limit.summary_due(); due && (!next_summary || *due < *next_summary)) {
                next_summary = due;
            }
        }
        if (!queue_.empty() || dropped_ != 0) {
            writing_ = true;
            lock.unlock();
            {
                // The descriptor first, then the queue: a final line written
                // meanwhile comes after what this batch holds, never before.
                std::lock_guard write(write_mutex_);
                write_what_is_queued();
            }
            lock.lock();
            writing_ = false;
            idle_.notify_all();
            // Lines, drops or a stop may have come while mutex_ was free, so everything is checked
            // again before sleeping.
            continue;
        }
        idle_.notify_all();
        // Reached only with nothing left to write, so the destructor's join waits for the queued
        // lines.
        if (stopping_) return;
        // The waits need no condition of their own: a wake-up without cause just runs the loop
        // once more.
        if (next_summary) {
            work_.wait_until(lock, *next_summary);
        } else {
            work_.wait(lock);
        }
    }
}

}  // namespace nimbel
