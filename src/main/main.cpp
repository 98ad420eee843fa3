// Process entry of the desktop shell.

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "config/shell_config.h"
#include "src/common/environment.h"
#include "src/common/fd_io.h"
#include "src/common/startup_error.h"
#include "src/main/instance_claim.h"
#include "src/main/resource_limits.h"
#include "src/main/single_instance.h"
#include "src/main/standard_streams.h"
#include "src/main/system_path_resolver.h"
#include "src/main/termination_signals.h"
#include "src/main/window_stage.h"
#include "src/main/window_stage_loader.h"
#include "src/platform/app/shell_application.h"

namespace {

using nimbel::startup_failure_status;
using nimbel::shell::build_failure;

[[noreturn]] void fail(const std::string& line) {
    std::fflush(stdout);
    nimbel::write_final_stderr_line(line + "\n");
    _exit(startup_failure_status);
}

struct ConfigurationJob {
    std::optional<nimbel::config::BuiltInConfiguration> result;
};

extern "C" void* build_configuration_thread(void* arg) {
    auto* job = static_cast<ConfigurationJob*>(arg);
    try {
        job->result = nimbel::config::build_configuration();
    } catch (...) {
        job->result.reset();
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
    ConfigurationJob job;
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attributes, build_configuration_thread, &job);
    pthread_attr_destroy(&attributes);
    if (rc != 0) fail(std::string("unable to create thread with 8MiB stack: ") + nimbel::errno_text(rc));
    pthread_join(thread, nullptr);
    if (!job.result) fail("the built-in configuration failed while it was being created");
    return std::move(*job.result);
}

}  // namespace

// The order of a run, start to end.
//
// Start-up, here, in the window stage (window_stage.cpp) and in the set-up
// hook (setup_hook.cpp):
//   1. standard streams, 2. termination signals, 3. configuration,
//   4. the application, without any GUI library yet,
//   5. the data directory and its claim: a start that finds another
//      instance there hands over to it and ends here, without a display and
//      without GTK or WebKit ever loaded,
//   6. the window stage's module (GTK, WebKit and the rest of the shell);
//      then, in it: GTK, with the default window icon and the web sandbox
//      check made on threads of their own meanwhile,
//   7. the local server, its stop registered as an exit clean-up,
//   8. the desktop services: notifications, autostart (launched with
//      "--hidden"), URL opener;
//   then, once the loop runs: the readiness wait, the main window, the tray
//   and its poller.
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

    // What needs no GUI library comes first: a second start hands over to
    // the running instance without ever loading one.
    std::optional<std::filesystem::path> data_dir;
    app->run_step([&] { data_dir = nimbel::shell::claim_own_data_dir(*app, configuration); });
    // Handed over: the exit asked for ends the process, clean-ups first.
    if (!data_dir) app->run({});

    auto resource_dir = paths.resource_dir();
    if (!resource_dir) app->fail_startup(build_failure + resource_dir.error());
    const auto window_stage = nimbel::shell::load_window_stage(resource_dir.value());
    if (!window_stage) app->fail_startup(build_failure + window_stage.error());
    const nimbel::shell::WindowStageStart start{app.get(), &configuration, &*data_dir};
    window_stage.value()(&start);
}
