#pragma once

// The C++ tests' one stand-in for the application: arguments, paths, windows
// by label, exit codes, clean-ups run newest first on request, and a small
// loop (run_until) for the descriptors, timers and hand-overs the code under
// test asks for. Tests derive from it for what they do differently.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/common/unique_fd.h"
#include "src/platform/application.h"

namespace nimbel::test {

class FakeApplication : public platform::Application {
public:
    explicit FakeApplication(const platform::PathResolver& paths) : paths_(paths) {}

    const std::vector<std::string>& arguments() const override { return args; }
    const platform::PathResolver& path() const override { return paths_; }
    Result<std::shared_ptr<platform::Window>> create_window(platform::WindowSettings) override {
        return Result<std::shared_ptr<platform::Window>>::fail("no windows here");
    }
    std::shared_ptr<platform::Window> get_window(const std::string& label) const override {
        const auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second;
    }
    void exit(int code) override { exit_code = code; }
    void at_exit(std::function<void()> cleanup) override { cleanups_.push_back(std::move(cleanup)); }
    void watch_readable(int fd, std::function<void()> callback) override {
        watches_.push_back({fd, std::move(callback)});
    }
    unsigned run_after(std::chrono::milliseconds delay, std::function<void()> callback) override {
        timers_.push_back({++timers_made_, std::chrono::steady_clock::now() + delay, std::move(callback)});
        return timers_made_;
    }
    void cancel_timer(unsigned id) override {
        std::erase_if(timers_, [id](const Timer& timer) { return timer.id == id; });
    }
    void run_on_gui_thread(std::function<void()> callback) override {
        std::lock_guard lock(queue_mutex_);
        queued_.push_back(std::move(callback));
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }
    void add_action(const std::string& name, std::function<void()> activate,
                    std::optional<bool> state = std::nullopt) override {
        actions[name] = std::move(activate);
        if (state) action_states[name] = *state;
    }
    void set_action_state(const std::string& name, bool state) override {
        if (action_states.count(name) != 0) action_states[name] = state;
    }
    void activate_action(const std::string& name) override {
        activated.push_back(name);
        if (const auto it = actions.find(name); it != actions.end() && it->second) it->second();
    }
    [[noreturn]] void fail_startup(const std::string& line) override {
        ADD_FAILURE() << "start-up ended: " << line;
        std::abort();
    }

    // As the application layer does before it ends the process: newest
    // first, each once.
    void run_at_exit() {
        while (!cleanups_.empty()) {
            auto cleanup = std::move(cleanups_.back());
            cleanups_.pop_back();
            cleanup();
        }
    }
    std::size_t cleanup_count() const { return cleanups_.size(); }

    // Runs the loop until `done` holds (true) or `limit` passes (false); a
    // callback that holds up the loop past it counts as missing it.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (done()) return true;
            run_due_timer();
            std::vector<pollfd> fds;
            fds.push_back({wake_.get(), POLLIN, 0});
            for (const auto& watch : watches_) fds.push_back({watch.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            if (fds[0].revents != 0) run_queued();
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents != 0) watches_[i - 1].callback();
            }
        }
    }

    // The actions added, their states and the names activated, in order.
    std::map<std::string, std::function<void()>> actions;
    std::map<std::string, bool> action_states;
    std::vector<std::string> activated;
    std::vector<std::string> args;
    std::map<std::string, std::shared_ptr<platform::Window>> windows;
    std::optional<int> exit_code;

private:
    struct Watch {
        int fd;
        std::function<void()> callback;
    };
    struct Timer {
        unsigned id;
        std::chrono::steady_clock::time_point due;
        std::function<void()> callback;
    };

    void run_due_timer() {
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < timers_.size(); ++i) {
            if (timers_[i].due > now) continue;
            auto callback = std::move(timers_[i].callback);
            timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(i));
            callback();
            return;  // the callback may have changed the list
        }
    }

    void run_queued() {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
        std::vector<std::function<void()>> jobs;
        {
            std::lock_guard lock(queue_mutex_);
            jobs.swap(queued_);
        }
        for (auto& job : jobs) job();
    }

    const platform::PathResolver& paths_;
    std::vector<std::function<void()>> cleanups_;
    std::vector<Watch> watches_;
    std::vector<Timer> timers_;
    unsigned timers_made_ = 0;
    std::mutex queue_mutex_;
    std::vector<std::function<void()>> queued_;  // guarded by queue_mutex_
    UniqueFd wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

}  // namespace nimbel::test
