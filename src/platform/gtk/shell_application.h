#pragma once

// The running application over GTK: a plain GLib main loop (no unique
// application registration with the session, so a second instance starts
// like the first), the set-up hook run once when the loop starts, run events,
// the windows by label, exit with a code and the clean-ups before it.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/platform/application.h"
#include "src/platform/gtk/display_loss.h"
#include "src/platform/gtk/exit_cleanups.h"
#include "src/platform/gtk/web_engine.h"
#include "src/platform/gtk/web_window.h"

typedef struct _GMainLoop GMainLoop;

namespace nimbel::platform::gtk {

// What the application is built on.
struct ShellParts {
    const PathResolver& paths;     // outlives the application
    ContentSource content;         // the private content scheme's files
    bridge::GrantCheck grant_check;  // what pages may ask of the shell
};

class ShellApplication final : public Application {
public:
    // Makes the application and initialises GTK: prepare, then
    // start_toolkit. Fails with the toolkit's own description when there is
    // no display.
    static Result<std::unique_ptr<ShellApplication>> create(int argc, char** argv, ShellParts parts);

    // Makes the application without starting the toolkit: its arguments,
    // paths, exit clean-ups, exit and fail_startup work already, so that
    // start-up can do what needs no display before GTK starts. The command
    // line is kept as given; GTK reads its own options from a copy later.
    static std::unique_ptr<ShellApplication> prepare(int argc, char** argv, ShellParts parts);

    // Initialises GTK, once, before the first window. Plain GTK
    // initialisation: no application id is registered with the session, so
    // a second instance is not turned away. Fails with the toolkit's own
    // description when there is no display.
    Status start_toolkit();

    ShellApplication(std::vector<std::string> arguments, ShellParts parts);
    ~ShellApplication() override;
    ShellApplication(const ShellApplication&) = delete;
    ShellApplication& operator=(const ShellApplication&) = delete;

    const std::vector<std::string>& arguments() const override { return arguments_; }
    const PathResolver& path() const override { return parts_.paths; }

    Result<std::shared_ptr<Window>> create_window(WindowSettings settings) override;
    std::shared_ptr<Window> get_window(const std::string& label) const override;

    void exit(int code) override;
    void at_exit(std::function<void()> cleanup) override;
    void watch_readable(int fd, std::function<void()> callback) override;
    int poll_running(pollfd* fds, std::size_t count, int timeout_ms) override;
    [[noreturn]] void fail_startup(const std::string& line) override;

    // Runs the event loop and never returns: `setup` runs once when the loop
    // starts; when the loop ends, the exit event goes to `handler`, the
    // at_exit clean-ups run and the process exits with the loop's exit code.
    [[noreturn]] void run(SetupHook setup, RunEventHandler handler = {});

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
    void window_destroyed(const std::string& label);
    [[noreturn]] void end_process(int code);
    void display_lost(DisplayLoss how, const std::string& name);

    std::vector<std::string> arguments_;
    // The command line as main got it, for the toolkit's own options.
    int argc_ = 0;
    char** argv_ = nullptr;
    ShellParts parts_;
    SetupHook setup_;
    RunEventHandler run_handler_;
    ExitCleanups cleanups_;
    std::unique_ptr<WebEngine> engine_;  // made with the first window
    std::map<std::string, std::shared_ptr<WebWindow>> windows_;
    std::vector<unsigned> watches_;
    GMainLoop* loop_ = nullptr;
    bool exit_requested_ = false;
    bool emitting_exit_requested_ = false;
    int exit_code_ = 0;
};

}  // namespace nimbel::platform::gtk
