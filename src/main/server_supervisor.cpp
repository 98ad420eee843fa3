#include "src/main/server_supervisor.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "src/common/environment.h"
#include "src/common/fd_io.h"
#include "src/platform/application.h"
#include "src/sidecar/readiness_wait.h"

namespace nimbel::shell {
namespace {

using Clock = std::chrono::steady_clock;

void report(const std::string& line) { write_stderr_line(line + "\n"); }

class Supervisor : public std::enable_shared_from_this<Supervisor> {
public:
    Supervisor(platform::Application& app, SupervisorParts parts)
        : app_(app),
          parts_(std::move(parts)),
          fresh_policy_(parts_.policy),
          first_(static_cast<bool>(parts_.first_ready)),
          port_watch_(parts_.readiness.watch_directory ? sidecar::PortFileWatch(parts_.port_file)
                                                       : sidecar::PortFileWatch()),
          probe_(parts_.port_file) {}

    // A callback that runs `step` for as long as the supervisor lives.
    template <typename... Args>
    auto while_alive(void (Supervisor::*step)(Args...)) {
        return [weak = weak_from_this(), step](Args... args) {
            if (const auto alive = weak.lock()) (alive.get()->*step)(args...);
        };
    }

    bool first_start() const { return first_; }
    int port_watch_fd() const { return port_watch_.fd(); }
    int probe_fd() const { return probe_.fd(); }

    // GUI thread, from here on.

    // A start's wait for its server; the first start's end is start-up's.
    void begin_wait() {
        state_ = State::starting;
        ready_by_ = Clock::now() + parts_.readiness.deadline;
        attempt(/*periodic=*/true);
    }

    // The server's port has no listener of its own any more, or another's
    // beside or instead of it: whatever answers there is not the server. It
    // is stopped like one that did not answer in time (SIGTERM now, SIGKILL
    // after the grace), and its exit then takes the restart rules as any
    // stop of a running server does. Nothing when that port is no longer the
    // one shown.
    void port_lost(std::uint16_t port) {
        if (state_ != State::running || parts_.shown->port != port) return;
        report("[sidecar] nimbel-server no longer holds its port " + std::to_string(port) +
               " (no listener of its own there, or another program's); stopping it");
        parts_.controller->set_server_port(std::nullopt);
        what_ = port_lost_description;
        show_own_page(restarting_page);
        stop(State::losing);
    }

    // The controller's exit watch, handed over. During the first start's
    // wait an exit changes nothing: the wait runs to its end.
    void on_exit(const sidecar::ServerExit& exit) {
        if (first_) return;
        server_exited(exit);
    }

    // GUI thread: the given-up page's button was pressed. Acted on from the
    // loop, not inside the navigation decision that noticed it.
    void on_retry() {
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
        timer_ = 0;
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
            case State::stopping:
            case State::losing: parts_.controller->signal_server(SIGKILL); break;
            case State::running:
            case State::given_up: break;
        }
    }

private:
    // losing: a running server whose port turned out not to be its own,
    // being stopped.
    enum class State { running, waiting, starting, stopping, losing, given_up };

    void server_exited(const sidecar::ServerExit& exit) {
        probe_.abandon();
        report(sidecar::describe_server_exit(exit.wait_status, exit.reaper_lost));
        last_error_lines_ = exit.last_error_lines;
        switch (state_) {
            case State::running:
                what_ = describe_exit_in_russian(exit.wait_status);
                // A restarted server gone again soon after it was ready: that
                // start failed too. (The first server's run counts for nothing:
                // starting it again is no repeat yet.)
                parts_.policy.stopped();
                show_own_page(restarting_page);
                break;
            case State::losing:
                // It answered, then lost its port: a stop of a running
                // server. The page says so already.
                parts_.policy.stopped();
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
            show_own_page(gave_up_page, last_error_lines_);
            parts_.shown->retry = while_alive(&Supervisor::retry_requested);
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
            last_error_lines_.clear();
            parts_.policy.start_failed();
            plan_next_start();
            return;
        }
        begin_wait();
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
        if (Clock::now() >= ready_by_ && first_) {
            // Start-up ends; the exit clean-ups stop the server.
            // With why the last port read was not taken, on a line of its own.
            app_.fail_startup("nimbel-server did not become ready in time\n" + probe_.refusal_line());
        }
        if (Clock::now() >= ready_by_) {
            stop(State::stopping);
            return;
        }
        // An attempt made because the file was written leaves the periodic
        // one where it was.
        if (periodic) arm(parts_.readiness.interval);
    }

    // Stopped like at quit, without holding up the loop: SIGTERM now,
    // SIGKILL after the grace unless its exit came first.
    void stop(State state) {
        state_ = state;
        parts_.controller->signal_server(SIGTERM);
        arm(sidecar::SidecarController::stop_grace);
    }

    // The server answers on the port its file names: it is shown.
    void shown(std::uint16_t port) {
        disarm();
        state_ = State::running;
        if (first_) {
            // The first server's run counts for nothing (see server_exited).
            first_ = false;
            parts_.shown->port = port;
            parts_.controller->set_server_port(port);
            parts_.show_problem_picture = parts_.first_ready(port);
            return;
        }
        parts_.policy.ready();
        parts_.shown->port = port;
        parts_.shown->own_page.clear();
        parts_.controller->set_server_port(port);
        load(server_address(port));
    }

    void retry_requested() {
        app_.run_on_gui_thread(while_alive(&Supervisor::on_retry));
    }

    // The given-up page says why with the last lines of the server's
    // standard error as well.
    void show_own_page(const char* page, const std::vector<std::string>& lines = {}) {
        parts_.shown->port = 0;
        parts_.shown->own_page = own_page_address(page, what_, lines);
        load(parts_.shown->own_page);
    }

    void load(const std::string& url) {
        if (const auto window = app_.get_window("main")) (void)window->load_url(url);
    }

    // One timer at a time: arming again replaces it.
    void arm(std::chrono::milliseconds delay) {
        disarm();
        timer_ = app_.run_after(delay, while_alive(&Supervisor::on_timer));
    }

    void disarm() {
        app_.cancel_timer(timer_);
        timer_ = 0;
    }

    platform::Application& app_;
    SupervisorParts parts_;
    const sidecar::RestartPolicy fresh_policy_;  // as it was given: no start counted
    bool first_ = false;  // the first start's wait is under way
    unsigned timer_ = 0;
    sidecar::PortFileWatch port_watch_;
    sidecar::ServerPortProbe probe_;
    State state_ = State::running;
    Clock::time_point ready_by_{};
    std::string what_;  // what happened to the server last, for the own pages
    std::vector<std::string> last_error_lines_;  // of the server that stopped last
};

}  // namespace

void supervise_server(platform::Application& app, SupervisorParts parts) {
    auto controller = parts.controller;
    const auto shown = parts.shown;
    // Lives for the rest of the run: held until the exit clean-ups.
    const auto supervisor = std::make_shared<Supervisor>(app, std::move(parts));
    app.at_exit([supervisor] {});
    if (supervisor->port_watch_fd() >= 0) {
        app.watch_readable(supervisor->port_watch_fd(), [supervisor] { supervisor->on_port_file_event(); });
    }
    if (supervisor->probe_fd() >= 0) {
        app.watch_readable(supervisor->probe_fd(), [supervisor] { supervisor->on_probe(); });
    }
    // The exit watch's thread hands each exit to the GUI thread.
    const auto on_exit = supervisor->while_alive(&Supervisor::on_exit);
    controller->on_server_exit([&app, on_exit](const sidecar::ServerExit& exit) {
        app.run_on_gui_thread([on_exit, exit] { on_exit(exit); });
    });
    // The poller found the port not the server's own before a request (its
    // thread): handed to the loop.
    const auto port_lost = supervisor->while_alive(&Supervisor::port_lost);
    controller->on_endpoint_lost([&app, port_lost](std::uint16_t port) {
        app.run_on_gui_thread([port_lost, port] { port_lost(port); });
    });
    // The main window's loads of the server's pages ask the same as the
    // poller's requests (GUI thread).
    shown->holds_port = [controller](std::uint16_t port) { return controller->holds_port(port); };
    shown->port_lost = port_lost;
    if (supervisor->first_start()) supervisor->begin_wait();
}

}  // namespace nimbel::shell
