// Process entry of the desktop shell.

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "config/shell_config.h"
#include "desktop/autostart_entry.h"
#include "desktop/session_bus_notifier.h"
#include "resources/embedded.h"
#include "src/common/environment.h"
#include "src/common/fd_io.h"
#include "src/common/startup_error.h"
#include "src/main/instance_claim.h"
#include "src/main/resource_limits.h"
#include "src/main/single_instance.h"
#include "src/main/standard_streams.h"
#include "src/main/system_path_resolver.h"
#include "src/main/termination_signals.h"
#include "src/main/setup_hook.h"
#include "src/main/web_content.h"
#include "src/platform/app/shell_application.h"
#include "src/platform/gtk/gtk_toolkit.h"
#include "src/platform/gtk/web_sandbox.h"
#include "src/platform/gtk/window_icon.h"
#include "src/platform/http/http_client.h"

namespace {

using nimbel::startup_failure_status;

// Start-up failures begin with this.
constexpr const char* build_failure = "an error occurred while building the application: ";

[[noreturn]] void fail(const std::string& line) {
    std::fflush(stdout);
    nimbel::write_final_stderr_line(line + "\n");
    _exit(startup_failure_status);
}

extern "C" void* build_configuration_thread(void* arg) {
    auto* result = static_cast<std::optional<nimbel::config::BuiltInConfiguration>*>(arg);
    try {
        *result = nimbel::config::build_configuration();
    } catch (...) {
        result->reset();
    }
    return nullptr;
}

// The built-in configuration is built on a thread of its own with a generous
// stack, so its size never depends on the main thread's limit.
nimbel::config::BuiltInConfiguration build_configuration_on_big_stack() {
    constexpr std::size_t stack_size = 8 * 1024 * 1024;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int rc = pthread_attr_setstacksize(&attributes, stack_size);
    std::optional<nimbel::config::BuiltInConfiguration> result;
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attributes, build_configuration_thread, &result);
    pthread_attr_destroy(&attributes);
    if (rc != 0) fail(std::string("unable to create thread with 8MiB stack: ") + nimbel::errno_text(rc));
    pthread_join(thread, nullptr);
    if (!result) fail("the built-in configuration failed while it was being created");
    return std::move(*result);
}

}  // namespace

// The order of a run, start to end.
//
// Start-up, here and in the set-up hook (setup_hook.cpp):
//   1. standard streams, limits, termination signals, configuration,
//   2. the application (a GtkApplication, not yet registered),
//   3. the data directory and its claim: a start that finds another
//      instance there hands over to it and ends here, before any display is
//      opened,
//   4. GTK, with the web sandbox check made on a thread of its own meanwhile,
//      then the application's registration: its name on the session bus
//      (the default data directory's instance is "ru.nimbel.desktop") and
//      its actions there,
//   5. the local server, its stop registered as an exit clean-up,
//   6. the desktop services: notifications, autostart (launched with
//      "--hidden"), URL opener;
//   then, once the loop runs: the hidden window and the readiness wait (the
//   default window icon meanwhile); once the server answers, the main
//   window, the tray and its poller.
//
// Shut-down: every way out (the tray's quit, a termination signal, the last
// window closed, a fatal start-up error) ends in the application's exit
// clean-ups, newest first: the server's group gets its SIGTERM (once the
// set-up has completed), the tray icon comes down, then the server's stop
// completes; then the process ends with _exit.
int main(int argc, char** argv) {
    // Before anything opens a descriptor. Without /dev/null there is nowhere
    // to report the failure, so start-up goes on as it is.
    (void)nimbel::shell::open_missing_standard_streams();

    // Before any library can run short of descriptors, threads or address
    // space and end the process from inside.
    nimbel::shell::raise_descriptor_limit();
    if (const auto shortfall = nimbel::shell::limit_shortfall(nimbel::shell::read_limits())) {
        fail("resource limits too low: " + *shortfall);
    }

    // The shell's own allocations are few and mostly small, on a handful of
    // threads that rarely allocate at once: two heaps are plenty, and
    // buffers of 128 KiB or more (the decoded pictures, the sound) go back to
    // the system when freed instead of staying in a heap.
    (void)::mallopt(M_ARENA_MAX, 2);
    (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    // Before any thread exists, so every thread inherits the handlers' mask.
    if (!nimbel::shell::TerminationSignals::install()) {
        fail(std::string("failed to install termination signal handlers: ") + nimbel::errno_text(errno));
    }

    // Before the toolkit starts: GTK takes the launcher's startup id out of
    // the environment when it opens the display.
    (void)nimbel::shell::launch_tokens();

    const auto configuration = build_configuration_on_big_stack();
    const std::string& product_name = configuration.shell.product_name;

    const nimbel::shell::SystemPathResolver paths(configuration.shell.identifier, product_name);
    const auto app = nimbel::platform::ShellApplication::prepare(argc, argv, paths);
    // A start from the desktop's menu has no terminal: a failure is told on
    // the desktop as well as on standard error.
    app->on_startup_failure([product_name](const std::string& line) {
        nimbel::desktop::notify_startup_failure(product_name, std::string(nimbel::config::display_name), line);
    });

    // What needs no display comes first: a second start hands over to the
    // running instance without opening one.
    std::optional<nimbel::shell::ClaimedDataDir> claimed;
    app->run_step([&] { claimed = nimbel::shell::claim_own_data_dir(*app, configuration); });
    // Handed over: the exit asked for ends the process, clean-ups first.
    if (!claimed) app->run({});
    const std::filesystem::path& data_dir = claimed->path;

    auto resource_dir = paths.resource_dir();
    if (!resource_dir) app->fail_startup(build_failure + resource_dir.error());

    app->run_step([&] {
        // Whether the web process sandbox can run here is asked of bubblewrap
        // meanwhile; the web engine takes the answer when it is made.
        nimbel::platform::gtk::start_web_sandbox_probe();

        auto toolkit = nimbel::platform::gtk::GtkToolkit::start(
            *app, {nimbel::shell::embedded_content(), nimbel::shell::program_grant_check(),
                   configuration.shell.identifier});
        if (!toolkit) app->fail_startup(build_failure + toolkit.error());
        app->attach_toolkit(std::move(toolkit).value());
    });
    // The application's name on the session bus, once the directory is this
    // instance's and GTK runs: a later start on this directory reaches it
    // there and has its window raised.
    app->on_remote_activation([&app = *app](const std::string& activation_token) {
        if (const auto window = app.get_window("main")) (void)window->present(activation_token);
    });
    app->run_step([&] { app->register_application(claimed->application_id, data_dir.string()); });
    // Right after GTK, so that a start with no display starts no server; its
    // start is over long before the window's web process is ready.
    std::optional<nimbel::shell::StartedServer> server;
    app->run_step([&] { server = nimbel::shell::start_server(*app, configuration, data_dir); });
    // On the GUI thread, once the loop runs, right after the set-up hook has
    // made the hidden window and its web process is on its way (the window
    // is shown only once the server answers): GdkPixbuf's types are first
    // used here and not on a thread of their own, where they would race
    // GTK's own start-up for GLib's type locks.
    app->run_after(std::chrono::milliseconds(0), [] {
        nimbel::platform::gtk::install_default_window_icon(nimbel::resources::default_window_icon_png());
    });
    // Before the poller's thread makes its first request.
    nimbel::platform::prepare_http_types();

    try {
        nimbel::desktop::SessionBusNotifier notifier(product_name);
        auto program = nimbel::desktop::autostart_program_path();
        if (!program) app->fail_startup(build_failure + program.error());
        nimbel::desktop::XdgAutostart autostart(product_name, std::move(program).value(), {"--hidden"});
        nimbel::platform::gtk::GioUrlOpener url_opener;

        const nimbel::shell::StartupParts parts{configuration, notifier, autostart, url_opener, *server};
        app->run([&parts](nimbel::platform::Application& running) { nimbel::shell::run_setup(running, parts); });
    } catch (const std::exception& error) {
        app->fail_startup(build_failure + std::string(error.what()));
    }
}
