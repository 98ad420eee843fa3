// The window stage: the rest of start-up once this start owns its data
// directory, built into the module the program loads for it.

#include "src/main/window_stage.h"

#include <exception>
#include <optional>
#include <string>

#include "desktop/autostart_entry.h"
#include "desktop/session_bus_notifier.h"
#include "desktop/xdg_autostart.h"
#include "resources/embedded.h"
#include "src/main/setup_hook.h"
#include "src/main/web_content.h"
#include "src/platform/gtk/gio_url_opener.h"
#include "src/platform/gtk/gtk_toolkit.h"
#include "src/platform/gtk/web_sandbox.h"
#include "src/platform/gtk/window_icon.h"
#include "src/platform/http/http_client.h"

namespace nimbel::shell {
namespace {

[[noreturn]] void run_window_stage(platform::ShellApplication& app, const config::BuiltInConfiguration& configuration,
                                   const std::filesystem::path& data_dir) {
    const std::string& product_name = configuration.shell.product_name;

    // Whether the web process sandbox can run here is asked of bubblewrap
    // meanwhile too; the web engine takes the answer when it is made.
    platform::gtk::start_web_sandbox_probe();

    auto toolkit = platform::gtk::GtkToolkit::start(app, {embedded_content(), program_grant_check()});
    if (!toolkit) app.fail_startup(build_failure + toolkit.error());
    app.attach_toolkit(std::move(toolkit).value());
    // Right after GTK, so that a start with no display starts no server; its
    // start is over long before the window's web process is ready.
    std::optional<StartedServer> server;
    app.run_step([&] { server = start_server(app, configuration, data_dir); });
    // On the GUI thread, while the server starts: GdkPixbuf's types are
    // first used here and not on a thread of their own, where they would
    // race GTK's own start-up for GLib's type locks.
    platform::gtk::install_default_window_icon(resources::default_window_icon_png());
    // Before the poller's thread makes its first request.
    platform::prepare_http_types();

    desktop::SessionBusNotifier notifier(product_name);
    auto program = desktop::autostart_program_path();
    if (!program) app.fail_startup(build_failure + program.error());
    desktop::XdgAutostart autostart(product_name, std::move(program).value(), {"--hidden"});
    platform::gtk::GioUrlOpener url_opener;

    const StartupParts parts{configuration, notifier, autostart, url_opener, *server};
    app.run([&parts](platform::Application& running) { run_setup(running, parts); });
}

}  // namespace
}  // namespace nimbel::shell

extern "C" void nimbel_run_window_stage(const nimbel::shell::WindowStageStart* start) {
    nimbel::platform::ShellApplication& app = *start->app;
    // Nothing thrown may cross back into the first stage.
    try {
        nimbel::shell::run_window_stage(app, *start->configuration, *start->data_dir);
    } catch (const std::exception& error) {
        app.fail_startup(nimbel::shell::build_failure + std::string(error.what()));
    } catch (...) {
        app.fail_startup(std::string(nimbel::shell::build_failure) + "the window stage failed");
    }
}
