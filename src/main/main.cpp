// Process entry of the desktop shell.

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "config/shell_config.h"
#include "src/common/startup_error.h"
#include "src/main/setup_hook.h"
#include "src/main/standard_streams.h"
#include "src/main/termination_signals.h"
#include "src/platform/application.h"
#include "src/sidecar/sidecar_controller.h"

namespace {

using nimbel::startup_failure_status;

[[noreturn]] void fail(const std::string& line) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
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
    if (rc != 0) fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    if (!job.result) fail("the built-in configuration failed while it was being created");
    return std::move(*job.result);
}

void on_run_event(nimbel::platform::Application& app, nimbel::platform::RunEvent event) {
    if (event != nimbel::platform::RunEvent::exit) return;
    if (const auto controller = app.state().try_get<nimbel::sidecar::SidecarController>()) controller->shutdown();
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a descriptor. Without /dev/null there is nowhere
    // to report the failure, so start-up goes on as it is.
    (void)nimbel::shell::open_missing_standard_streams();

    // Before any thread exists, so every thread inherits the handlers' mask.
    if (!nimbel::shell::TerminationSignals::install()) {
        fail(std::string("failed to install termination signal handlers: ") + std::strerror(errno));
    }

    nimbel::platform::ApplicationBuilder builder;
    builder.plugin_notifications()
        .plugin_autostart({"--hidden"})
        .plugin_url_opener()
        .setup([](nimbel::platform::Application& app) { nimbel::shell::run_setup(app); });

    auto configuration = build_configuration_on_big_stack();

    auto app = builder.build(std::move(configuration), argc, argv);
    if (!app) fail("an error occurred while building the application: " + app.error());
    app.value()->run(on_run_event);
}
