#pragma once

// The running application: a GtkApplication (its loop, its place on the
// session bus, its actions), the set-up hook run once at its first
// activation, exit with a code and the clean-ups before it.
// Windows come from a toolkit attached once the display is open (see
// gtk/gtk_toolkit.h); a start which only hands over to a running instance
// never opens one, and never registers the application.

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "src/platform/application.h"
#include "src/platform/bus/running_instance.h"

typedef struct _GtkApplication GtkApplication;

namespace nimbel::platform {

// Clean-ups to run right before the process exits, last registered first.
class ExitCleanups {
public:
    void add(std::function<void()> cleanup);
    // Runs before every clean-up added with add().
    void add_first(std::function<void()> cleanup);

    // Runs every registered clean-up once, newest first. One that throws does
    // not stop the others; one registered while they run runs as well.
    void run_all() noexcept;

private:
    std::vector<std::function<void()>> first_;
    std::vector<std::function<void()>> cleanups_;
};

// Sends what GLib, GTK and WebKit log in this process through the shell's
// own queued standard error (write_stderr_line), in GLib's usual format,
// so that their warnings never make the calling thread (the main thread,
// mostly) wait for a reader of standard error that stalls. Messages GLib
// would drop (debug ones without G_MESSAGES_DEBUG) are still dropped; a
// fatal one is written in full before GLib ends the process; a standard
// error that is the journal gets GLib's own writer. Once, before anything
// logs (ShellApplication::prepare does).
void route_glib_log_through_stderr_queue() noexcept;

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
    // kept as given for the toolkit's own options (argc(), argv()).
    static std::unique_ptr<ShellApplication> prepare(int argc, char** argv, const PathResolver& paths);

    ~ShellApplication() override;
    ShellApplication(const ShellApplication&) = delete;
    ShellApplication& operator=(const ShellApplication&) = delete;

    // The toolkit that makes the windows from now on; once.
    void attach_toolkit(std::unique_ptr<Toolkit> toolkit);

    // Called by fail_startup with its line once the clean-ups have run and
    // before the line is written: where the user who started the program
    // from a menu learns of it. Must not throw.
    void on_startup_failure(std::function<void(const std::string&)> notice);

    // Registers the application, once GTK has started: with an id, its name
    // on the session bus (given up first of all at exit) and its actions
    // there; with none, or without a session bus, it runs all the same,
    // unreachable. A name another connection holds is said in one line and
    // the application runs without one. The end of the bus's connection
    // ends the application, with one line.
    void register_application(const std::string& application_id, const std::string& data_dir);

    // Called on the GUI thread for an activation from the bus (a later
    // start), with the activation token of the latest: while one raise
    // waits for the loop, later ones only replace its token.
    void on_remote_activation(std::function<void(const std::string& activation_token)> handler);

    // The GtkApplication, for the windows to join.
    GtkApplication* native() const noexcept { return gapp_; }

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
    void watch_readable(int fd, std::function<void()> callback) override;
    unsigned run_after(std::chrono::milliseconds delay, std::function<void()> callback) override;
    void cancel_timer(unsigned id) override;
    void run_on_gui_thread(std::function<void()> callback) override;
    void add_action(const std::string& name, std::function<void()> activate,
                    std::optional<bool> state = std::nullopt) override;
    void set_action_state(const std::string& name, bool state) override;
    void activate_action(const std::string& name) override;
    [[noreturn]] void fail_startup(const std::string& line) override;

    // Runs the event loop and never returns: `setup` runs once when the loop
    // starts; when the loop ends, the at_exit clean-ups run and the process
    // exits with the loop's exit code.
    [[noreturn]] void run(SetupHook setup);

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

    // Keeps the platform data of a bus activation, bounded, for the raise.
    void note_platform_data(PlatformData data);

private:
    ShellApplication(int argc, char** argv, const PathResolver& paths);
    void connect_application();
    void activated();
    void run_setup_hook();
    [[noreturn]] void end_process(int code);

    std::vector<std::string> arguments_;
    // The command line as main got it, for the toolkit's own options.
    int argc_ = 0;
    char** argv_ = nullptr;
    const PathResolver& paths_;
    SetupHook setup_;
    ExitCleanups cleanups_;
    std::unique_ptr<Toolkit> toolkit_;
    std::function<void(const std::string&)> failure_notice_;
    std::vector<unsigned> watches_;
    // The actions' activations, by name.
    std::map<std::string, std::function<void()>> actions_;
    GtkApplication* gapp_ = nullptr;
    bool activated_once_ = false;
    std::function<void(const std::string&)> on_remote_activation_;
    PlatformData latest_platform_data_;
    std::string pending_token_;
    bool raise_queued_ = false;
    bool exit_requested_ = false;
    int exit_code_ = 0;
};

}  // namespace nimbel::platform
