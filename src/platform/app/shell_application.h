#pragma once

// The running application: a plain GLib main loop, the set-up hook run once
// when the loop starts, run events, exit with a code and the clean-ups before
// it. Windows come from a toolkit attached once the display is open (see
// gtk/gtk_toolkit.h); until then the application needs no GUI library at
// all, so that a start which only hands over to a running instance never
// loads one.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/platform/application.h"
#include "src/platform/app/exit_cleanups.h"

typedef struct _GMainLoop GMainLoop;

namespace nimbel::platform {

class ShellApplication;

// What makes the application's windows.
class Toolkit {
public:
    virtual ~Toolkit() = default;
    virtual Result<std::shared_ptr<Window>> create_window(WindowSettings settings) = 0;
    virtual std::shared_ptr<Window> get_window(const std::string& label) const = 0;
    // Ends the launcher's start-up feedback (the busy pointer, the pending
    // task-bar entry) for a start that shows no window after all.
    virtual void end_startup_feedback() noexcept {}
};

class ShellApplication final : public Application {
public:
    // Makes the application without any toolkit: its arguments, paths, exit
    // clean-ups, exit and fail_startup work already. The command line is
    // kept as given for the toolkit's own options (command_line()).
    static std::unique_ptr<ShellApplication> prepare(int argc, char** argv, const PathResolver& paths);

    ShellApplication(std::vector<std::string> arguments, const PathResolver& paths);
    ~ShellApplication() override;
    ShellApplication(const ShellApplication&) = delete;
    ShellApplication& operator=(const ShellApplication&) = delete;

    // The toolkit that makes the windows from now on; once.
    void attach_toolkit(std::unique_ptr<Toolkit> toolkit);

    // Called by fail_startup with its line once the clean-ups have run and
    // before the line is written: where the user who started the program
    // from a menu learns of it. Must not throw.
    void on_startup_failure(std::function<void(const std::string&)> notice);

    // The command line as main got it.
    int argc() const noexcept { return argc_; }
    char** argv() const noexcept { return argv_; }

    const std::vector<std::string>& arguments() const override { return arguments_; }
    const PathResolver& path() const override { return paths_; }

    // Fails while no toolkit is attached.
    Result<std::shared_ptr<Window>> create_window(WindowSettings settings) override;
    std::shared_ptr<Window> get_window(const std::string& label) const override;

    void exit(int code) override;
    void at_exit(std::function<void()> cleanup) override;
    void at_exit_first(std::function<void()> cleanup) override;
    void watch_readable(int fd, std::function<void()> callback) override;
    unsigned run_after(std::chrono::milliseconds delay, std::function<void()> callback) override;
    void cancel_timer(unsigned id) override;
    void run_on_gui_thread(std::function<void()> callback) override;
    [[noreturn]] void fail_startup(const std::string& line) override;

    // Runs the event loop and never returns: `setup` runs once when the loop
    // starts; when the loop ends, the exit event goes to `handler`, the
    // at_exit clean-ups run and the process exits with the loop's exit code.
    [[noreturn]] void run(SetupHook setup, RunEventHandler handler = {});

    // Ends the process now, outside the loop: the clean-ups run, then the
    // process exits with `code` (for a toolkit whose display is gone from
    // under it).
    [[noreturn]] void end_now(int code);

    // Runs a step of start-up outside the loop the way the set-up hook is
    // run: whatever it throws ends start-up through fail_startup.
    void run_step(const std::function<void()>& step);

    // Whether exit() was called, and with which code (for code of this layer
    // that drives the loop itself).
    bool exit_requested() const noexcept { return exit_requested_; }
    int exit_code() const noexcept { return exit_code_; }

private:
    static int on_loop_started(void* data);
    void run_setup_hook();
    void emit(RunEvent event) noexcept;
    [[noreturn]] void end_process(int code);

    std::vector<std::string> arguments_;
    // The command line as main got it, for the toolkit's own options.
    int argc_ = 0;
    char** argv_ = nullptr;
    const PathResolver& paths_;
    SetupHook setup_;
    RunEventHandler run_handler_;
    ExitCleanups cleanups_;
    std::unique_ptr<Toolkit> toolkit_;
    std::function<void(const std::string&)> failure_notice_;
    std::vector<unsigned> watches_;
    // Timers that have not run yet, by their source's id.
    std::map<unsigned, std::function<void()>> timers_;
    GMainLoop* loop_ = nullptr;
    bool exit_requested_ = false;
    bool emitting_exit_requested_ = false;
    int exit_code_ = 0;
};

}  // namespace nimbel::platform
