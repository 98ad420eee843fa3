#include "src/main/server_supervisor.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <algorithm>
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

class Supervisor : public std::enable_shared_from_this<Supervisor> {
public:
    Supervisor(platform::Application& app, SupervisorParts parts, UniqueFd exits, UniqueFd timer, UniqueFd retries)
        : app_(app),
          parts_(std::move(parts)),
          fresh_policy_(parts_.policy),
          exit_fd_(std::move(exits)),
          timer_fd_(std::move(timer)),
          retry_fd_(std::move(retries)),
          port_watch_(parts_.readiness.watch_directory ? sidecar::PortFileWatch(parts_.port_file)
                                                       : sidecar::PortFileWatch()),
          probe_(parts_.port_file) {}

    int exit_fd() const { return exit_fd_.get(); }
    int timer_fd() const { return timer_fd_.get(); }
    int retry_fd() const { return retry_fd_.get(); }
    int port_watch_fd() const { return port_watch_.fd(); }
    int probe_fd() const { return probe_.fd(); }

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

    // GUI thread: the given-up page's button was pressed. Acted on from the
    // loop, not inside the navigation decision that noticed it.
    void on_retry() {
        std::uint64_t count = 0;
        if (::read(retry_fd_.get(), &count, sizeof count) <= 0) return;
        if (state_ != State::given_up) return;
        parts_.shown->retry = nullptr;
        parts_.policy = fresh_policy_;
        show_own_page(restarting_page);
        start_again();
    }

    // GUI thread: the port file's directory changed. While a start waits for
    // its server, a write of the port file is an attempt at once; the
    // periodic attempts keep their rhythm (unless its connection takes a
    // while, which then has the timer).
    void on_port_file_event() {
        if (!port_watch_.drain() || state_ != State::starting || probe_.pending()) return;
        attempt(/*periodic=*/false);
    }

    // GUI thread: the pending attempt's connection has an outcome.
    void on_probe() {
        if (state_ != State::starting || !probe_.pending()) {
            probe_.abandon();
            return;
        }
        settled(probe_.resume(), /*periodic=*/true);
    }

    void on_timer() {
        std::uint64_t expirations = 0;
        if (::read(timer_fd_.get(), &expirations, sizeof expirations) <= 0) return;  // disarmed meanwhile
        switch (state_) {
            case State::waiting: start_again(); break;
            case State::starting:
                if (probe_.pending()) {
                    // Its connection has had its time: a failed attempt.
                    probe_.abandon();
                    settled(sidecar::ServerPortProbe::Outcome::not_ready, /*periodic=*/true);
                } else {
                    attempt(/*periodic=*/true);
                }
                break;
            case State::stopping: parts_.controller->signal_server(SIGKILL); break;
            case State::running:
            case State::given_up: break;
        }
    }

private:
    enum class State { running, waiting, starting, stopping, given_up };

    void server_exited(const sidecar::ServerExit& exit) {
        probe_.abandon();
        report(sidecar::describe_server_exit(exit.wait_status, exit.reaper_lost));
        switch (state_) {
            case State::running:
                what_ = describe_exit_in_russian(exit.wait_status);
                // A restarted server gone again soon after it was ready: that
                // start failed too. (The first server's run counts for nothing:
                // starting it again is no repeat yet.)
                parts_.policy.stopped();
                show_own_page(restarting_page);
                break;
            case State::starting:
            case State::stopping:
                what_ = state_ == State::stopping ? no_answer_description : describe_exit_in_russian(exit.wait_status);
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
            parts_.shown->retry = [weak = weak_from_this()] {
                if (const auto alive = weak.lock()) alive->retry_requested();
            };
            if (parts_.show_problem_picture) parts_.show_problem_picture();
            report("[sidecar] nimbel-server could not be started again; not trying any more");
            if (parts_.notify_gave_up) parts_.notify_gave_up();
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
            what_ = not_started_description;
            parts_.policy.start_failed();
            plan_next_start();
            return;
        }
        state_ = State::starting;
        ready_by_ = Clock::now() + parts_.readiness.deadline;
        attempt(/*periodic=*/true);
    }

    // One attempt, which never blocks: its connection, when under way, is
    // finished from the probe's descriptor or given up by the timer.
    void attempt(bool periodic) {
        const auto group = parts_.controller->server_group();
        settled(group ? probe_.begin(*group) : sidecar::ServerPortProbe::Outcome::not_ready, periodic);
    }

    void settled(sidecar::ServerPortProbe::Outcome outcome, bool periodic) {
        switch (outcome) {
            case sidecar::ServerPortProbe::Outcome::ready: shown(probe_.port()); return;
            case sidecar::ServerPortProbe::Outcome::pending: {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(ready_by_ - Clock::now());
                arm(std::max(std::chrono::milliseconds(0), std::min(parts_.readiness.connect_timeout, left)));
                return;
            }
            case sidecar::ServerPortProbe::Outcome::not_ready: break;
        }
        if (Clock::now() >= ready_by_) {
            // Stopped like at quit, without holding up the loop: SIGTERM now,
            // SIGKILL after the grace unless its exit came first.
            state_ = State::stopping;
            parts_.controller->signal_server(SIGTERM);
            arm(sidecar::SidecarController::stop_grace);
            return;
        }
        // An attempt made because the file was written leaves the periodic
        // one where it was.
        if (periodic) arm(parts_.readiness.interval);
    }

    // The server answers on the port its file names: it is shown.
    void shown(std::uint16_t port) {
        disarm();
        state_ = State::running;
        parts_.policy.ready();
        parts_.shown->port = port;
        parts_.shown->own_page.clear();
        parts_.controller->set_server_port(port);
        load(server_address(port));
    }

    void retry_requested() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(retry_fd_.get(), &one, sizeof one);
    }

    void show_own_page(const char* page) {
        parts_.shown->port = 0;
        parts_.shown->own_page = own_page_address(page, what_);
        load(parts_.shown->own_page);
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
    const sidecar::RestartPolicy fresh_policy_;  // as it was given: no start counted
    UniqueFd exit_fd_;
    UniqueFd timer_fd_;
    UniqueFd retry_fd_;
    sidecar::PortFileWatch port_watch_;
    sidecar::ServerPortProbe probe_;
    std::mutex mutex_;
    std::deque<sidecar::ServerExit> exits_;  // guarded by mutex_
    State state_ = State::running;
    Clock::time_point ready_by_{};
    std::string what_;  // what happened to the server last, for the own pages
};

}  // namespace

void supervise_server(platform::Application& app, SupervisorParts parts) {
    UniqueFd exits(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!exits) throw StartupError("failed to watch the local server", errno_text(errno));
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer) throw StartupError("failed to watch the local server", errno_text(errno));
    UniqueFd retries(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!retries) throw StartupError("failed to watch the local server", errno_text(errno));

    auto controller = parts.controller;
    // Lives for the rest of the run: the loop's watches hold it.
    const auto supervisor = std::make_shared<Supervisor>(app, std::move(parts), std::move(exits), std::move(timer),
                                                          std::move(retries));
    app.watch_readable(supervisor->exit_fd(), [supervisor] { supervisor->on_exits(); });
    app.watch_readable(supervisor->timer_fd(), [supervisor] { supervisor->on_timer(); });
    app.watch_readable(supervisor->retry_fd(), [supervisor] { supervisor->on_retry(); });
    if (supervisor->port_watch_fd() >= 0) {
        app.watch_readable(supervisor->port_watch_fd(), [supervisor] { supervisor->on_port_file_event(); });
    }
    if (supervisor->probe_fd() >= 0) {
        app.watch_readable(supervisor->probe_fd(), [supervisor] { supervisor->on_probe(); });
    }
    controller->on_server_exit([weak = std::weak_ptr<Supervisor>(supervisor)](const sidecar::ServerExit& exit) {
        if (const auto alive = weak.lock()) alive->exit_noticed(exit);
    });
}

}  // namespace nimbel::shell
