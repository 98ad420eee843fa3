#include "src/main/server_supervisor.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <string>

#include "src/common/environment.h"
#include "src/common/fd_io.h"
#include "src/common/startup_error.h"
#include "src/common/unique_fd.h"
#include "src/platform/application.h"
#include "src/sidecar/exit_report.h"
#include "src/sidecar/readiness_wait.h"

namespace nimbel::shell {
namespace {

using Clock = std::chrono::steady_clock;

void report(const std::string& line) { write_stderr_line(line + "\n"); }

class Supervisor {
public:
    Supervisor(platform::Application& app, SupervisorParts parts, UniqueFd exits, UniqueFd timer)
        : app_(app),
          parts_(std::move(parts)),
          exit_fd_(std::move(exits)),
          timer_fd_(std::move(timer)),
          port_watch_(parts_.readiness.watch_directory ? sidecar::PortFileWatch(parts_.port_file)
                                                       : sidecar::PortFileWatch()) {}

    int exit_fd() const { return exit_fd_.get(); }
    int timer_fd() const { return timer_fd_.get(); }
    int port_watch_fd() const { return port_watch_.fd(); }

    // Any thread: the controller's exit watch.
    void exit_noticed(const sidecar::ServerExit& exit) {
        {
            std::lock_guard lock(mutex_);
            exits_.push_back(exit);
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(exit_fd_.get(), &one, sizeof one);
    }

    // GUI thread, from here on.
    void on_exits() {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(exit_fd_.get(), &count, sizeof count);
        std::deque<sidecar::ServerExit> exits;
        {
            std::lock_guard lock(mutex_);
            exits.swap(exits_);
        }
        for (const auto& exit : exits) server_exited(exit);
    }

    // GUI thread: the port file's directory changed. While a start waits for
    // its server, a write of the port file is an attempt at once; the
    // periodic attempts keep their rhythm.
    void on_port_file_event() {
        if (port_watch_.drain() && state_ == State::starting) (void)port_found();
    }

    void on_timer() {
        std::uint64_t expirations = 0;
        if (::read(timer_fd_.get(), &expirations, sizeof expirations) <= 0) return;  // disarmed meanwhile
        switch (state_) {
            case State::waiting: start_again(); break;
            case State::starting: probe(); break;
            case State::stopping: parts_.controller->signal_server(SIGKILL); break;
            case State::running:
            case State::given_up: break;
        }
    }

private:
    enum class State { running, waiting, starting, stopping, given_up };

    void server_exited(const sidecar::ServerExit& exit) {
        report(sidecar::describe_server_exit(exit.wait_status));
        switch (state_) {
            case State::running:
                // A restarted server gone again soon after it was ready: that
                // start failed too. (The first server's run counts for nothing:
                // starting it again is no repeat yet.)
                parts_.policy.stopped();
                show_own_page(restarting_page);
                break;
            case State::starting:
            case State::stopping:
                // Died, or was stopped, before it answered.
                parts_.policy.start_failed();
                break;
            case State::waiting:
            case State::given_up: return;
        }
        disarm();
        plan_next_start();
    }

    void plan_next_start() {
        const auto decision = parts_.policy.next();
        if (decision.give_up) {
            state_ = State::given_up;
            show_own_page(gave_up_page);
            if (parts_.show_problem_picture) parts_.show_problem_picture();
            report("[sidecar] nimbel-server could not be started again; not trying any more");
            return;
        }
        state_ = State::waiting;
        arm(decision.pause);
    }

    void start_again() {
        parts_.policy.started();
        if (const Status started = parts_.controller->restart(); !started) {
            if (parts_.controller->is_shutting_down()) return;
            report("[sidecar] " + started.error());
            parts_.policy.start_failed();
            plan_next_start();
            return;
        }
        state_ = State::starting;
        ready_by_ = Clock::now() + parts_.readiness.deadline;
        probe();
    }

    // The server answers on the port its file names: it is shown.
    bool port_found() {
        const auto port = sidecar::probe_server_port(parts_.port_file);
        if (!port) return false;
        disarm();
        state_ = State::running;
        parts_.policy.ready();
        parts_.shown->port = *port;
        parts_.shown->own_page.clear();
        parts_.controller->set_server_port(*port);
        load(server_address(*port));
        return true;
    }

    void probe() {
        if (port_found()) return;
        if (Clock::now() >= ready_by_) {
            // Stopped like at quit, without holding up the loop: SIGTERM now,
            // SIGKILL after the grace unless its exit came first.
            state_ = State::stopping;
            parts_.controller->signal_server(SIGTERM);
            arm(sidecar::SidecarController::stop_grace);
            return;
        }
        arm(parts_.readiness.interval);
    }

    void show_own_page(const char* page) {
        parts_.shown->port = 0;
        parts_.shown->own_page = page;
        load(page);
    }

    void load(const std::string& url) {
        if (const auto window = app_.get_window("main")) (void)window->load_url(url);
    }

    void arm(std::chrono::milliseconds delay) {
        itimerspec spec{};
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
        spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
        ::timerfd_settime(timer_fd_.get(), 0, &spec, nullptr);
    }

    void disarm() {
        const itimerspec none{};
        ::timerfd_settime(timer_fd_.get(), 0, &none, nullptr);
    }

    platform::Application& app_;
    SupervisorParts parts_;
    UniqueFd exit_fd_;
    UniqueFd timer_fd_;
    sidecar::PortFileWatch port_watch_;
    std::mutex mutex_;
    std::deque<sidecar::ServerExit> exits_;  // guarded by mutex_
    State state_ = State::running;
    Clock::time_point ready_by_{};
};

}  // namespace

void supervise_server(platform::Application& app, SupervisorParts parts) {
    UniqueFd exits(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!exits) throw StartupError("failed to watch the local server", errno_text(errno));
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer) throw StartupError("failed to watch the local server", errno_text(errno));

    auto controller = parts.controller;
    // Lives for the rest of the run: the loop's watches hold it.
    const auto supervisor = std::make_shared<Supervisor>(app, std::move(parts), std::move(exits), std::move(timer));
    app.watch_readable(supervisor->exit_fd(), [supervisor] { supervisor->on_exits(); });
    app.watch_readable(supervisor->timer_fd(), [supervisor] { supervisor->on_timer(); });
    if (supervisor->port_watch_fd() >= 0) {
        app.watch_readable(supervisor->port_watch_fd(), [supervisor] { supervisor->on_port_file_event(); });
    }
    controller->on_server_exit([weak = std::weak_ptr<Supervisor>(supervisor)](const sidecar::ServerExit& exit) {
        if (const auto alive = weak.lock()) alive->exit_noticed(exit);
    });
}

}  // namespace nimbel::shell
