// A small program on the application layer for the lifecycle tests: each
// mode exercises one path of start-up, the loop and exit, and prints what it
// saw on standard output.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "config/shell_config.h"
#include "src/common/startup_error.h"
#include "src/main/system_path_resolver.h"
#include "src/main/web_content.h"
#include "src/platform/gtk/gtk_toolkit.h"
#include "tests/platform/shell_application_start.h"

using nimbel::platform::Application;

namespace {

// Flushes after each line because output sent to a file is fully buffered, and the lifecycle tests
// poll that file while the probe is still running.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string mode = argv[1];

    const auto configuration = nimbel::config::build_configuration();
    const nimbel::shell::SystemPathResolver paths(configuration.shell.identifier, configuration.shell.product_name);
    // The activations mode is registered on the session bus under an id of
    // its own.
    auto built = nimbel::platform::gtk::create_shell_application(
        argc, argv, paths, {nimbel::shell::embedded_content(), nimbel::shell::program_grant_check(), {}},
        mode == "activations" ? "org.example.ProbeActivations" : "");
    if (!built) {
        std::fputs(("an error occurred while building the application: " + built.error() + "\n").c_str(), stderr);
        return 2;
    }
    say("built");
    nimbel::platform::gtk::GioUrlOpener url_opener;

    const auto hook = [&](Application& app) {
        say("hook");
        if (mode == "exit") {
            for (int i = 1; i <= 3; ++i) app.at_exit([i] { say("cleanup " + std::to_string(i)); });
            int fds[2];
            if (::pipe(fds) != 0) throw std::runtime_error("pipe");
            app.watch_readable(fds[0], [&app, fd = fds[0]] {
                char byte = 0;
                if (::read(fd, &byte, 1) == 1) say(std::string("readable ") + byte);
                app.exit(7);
            });
            if (::write(fds[1], "x", 1) != 1) throw std::runtime_error("write");
        } else if (mode == "hook-throws") {
            app.at_exit([] { say("cleanup"); });
            throw nimbel::StartupError("failed to create the main window", "boom");
        } else if (mode == "hook-throws-other") {
            throw std::runtime_error("plain failure");
        } else if (mode == "fail-startup") {
            app.at_exit([] { say("cleanup A"); });
            app.at_exit([] { say("cleanup B"); });
            app.fail_startup("nimbel-server did not become ready in time");
        } else if (mode == "paths") {
            auto resources = app.path().resource_dir();
            auto data = app.path().app_local_data_dir();
            say("resources " + (resources ? resources.value().string() : "error " + resources.error()));
            say("data " + (data ? data.value().string() : "error " + data.error()));
            app.exit(0);
        } else if (mode == "activations") {
            // The loop is held up for a while once it runs: the calls made
            // meanwhile wait for it together.
            app.run_after(std::chrono::milliseconds(0), [] {
                say("busy");
                ::sleep(3);
                say("free");
            });
            app.watch_readable(0, [&app] {
                char buffer[64];
                if (::read(0, buffer, sizeof buffer) <= 0) app.exit(0);
            });
        } else if (mode == "hold") {
            std::string joined;
            for (const auto& argument : app.arguments()) joined += "[" + argument + "]";
            say("arguments " + joined);
            for (int i = 2; i + 1 < argc; ++i) {
                if (std::strcmp(argv[i], "open-url") == 0) url_opener.open_url(argv[i + 1]);
            }
            // Runs until standard input is closed.
            app.watch_readable(0, [&app] {
                char buffer[64];
                if (::read(0, buffer, sizeof buffer) <= 0) app.exit(0);
            });
        }
    };
    built.value()->on_remote_activation([](const std::string& token) { say("raise " + token); });
    built.value()->run(hook);
}
