// ApplicationBuilder: service registration in order, GTK start-up and the
// construction of the running application.

#include <gtk/gtk.h>

#include <cstdlib>
#include <variant>

#include "desktop/autostart_entry.h"
#include "desktop/session_bus_notifier.h"
#include "desktop/xdg_autostart.h"
#include "resources/embedded.h"
#include "src/platform/application.h"
#include "src/platform/gtk/gio_url_opener.h"
#include "src/platform/gtk/shell_application.h"
#include "src/platform/gtk/window_icon.h"

namespace nimbel::platform {

namespace {

// An empty tag: its presence in the list is the whole request, as it has no settings of its own.
struct NotificationsPlugin {};
struct AutostartPlugin {
    std::vector<std::string> launch_arguments;
};
struct UrlOpenerPlugin {};
using Plugin = std::variant<NotificationsPlugin, AutostartPlugin, UrlOpenerPlugin>;

// What GTK itself says when it cannot open the display.
std::string display_failure() {
    // Prefers the name given with --display, which GTK takes from the command line, then DISPLAY;
    // with neither, the message ends after the colon.
    const gchar* name = gdk_get_display_arg_name();
    if (name == nullptr) name = std::getenv("DISPLAY");
    return std::string("Cannot open display: ") + (name != nullptr ? name : "");
}

}  // namespace

struct ApplicationBuilder::Impl {
    // Kept in call order, duplicates included. build() goes through it in that order, and a later
    // entry of the same kind replaces the earlier one's service.
    std::vector<Plugin> plugins;
    SetupHook setup;
};

ApplicationBuilder::ApplicationBuilder() : impl_(std::make_unique<Impl>()) {}
ApplicationBuilder::~ApplicationBuilder() = default;

ApplicationBuilder& ApplicationBuilder::plugin_notifications() {
    impl_->plugins.emplace_back(NotificationsPlugin{});
    return *this;
}

ApplicationBuilder& ApplicationBuilder::plugin_autostart(std::vector<std::string> launch_arguments) {
    impl_->plugins.emplace_back(AutostartPlugin{std::move(launch_arguments)});
    return *this;
}

ApplicationBuilder& ApplicationBuilder::plugin_url_opener() {
    impl_->plugins.emplace_back(UrlOpenerPlugin{});
    return *this;
}

ApplicationBuilder& ApplicationBuilder::setup(SetupHook hook) {
    // A second call replaces the first hook.
    impl_->setup = std::move(hook);
    return *this;
}

// Starts GTK first and returns before creating a service when the display cannot be opened.
// Success moves the set-up hook out of the builder, so a later build() would not have it.
Result<std::unique_ptr<RunnableApplication>> ApplicationBuilder::build(config::BuiltInConfiguration configuration,
                                                                      int argc, char** argv) {
    using R = Result<std::unique_ptr<RunnableApplication>>;

    // The shell sees its command line as given; GTK reads (and strips) its
    // own options from a copy of the argument vector.
    std::vector<std::string> arguments;
    // Index 0, the program name, is left out: an argv of "shell", "--a" gives just "--a".
    for (int i = 1; i < argc && argv != nullptr; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
    // Copies only the pointers, so GTK can remove entries here while the caller's array stays as
    // it was; the strings themselves are shared.
    std::vector<char*> gtk_argv(argv != nullptr ? argv : nullptr, argv != nullptr ? argv + argc : nullptr);
    // An argument vector ends with a null pointer that argc does not count.
    gtk_argv.push_back(nullptr);
    int gtk_argc = argc;
    char** gtk_args = gtk_argv.data();

    // Plain GTK initialisation: no application id is registered with the
    // session, so a second instance is not turned away.
    if (!gtk_init_check(&gtk_argc, &gtk_args)) return R::fail(display_failure());

    gtk::install_default_window_icon(resources::default_window_icon());

    // A reference into `configuration`, so it must be used before `configuration` is moved into
    // the application below.
    const std::string& product_name = configuration.shell.product_name;
    gtk::ShellServices services;
    for (auto& plugin : impl_->plugins) {
        if (std::holds_alternative<NotificationsPlugin>(plugin)) {
            services.notifier = std::make_unique<desktop::SessionBusNotifier>(product_name);
        } else if (auto* autostart = std::get_if<AutostartPlugin>(&plugin)) {
            auto program = desktop::autostart_program_path();
            // An autostart entry needs a program to start, so an unknown path fails the whole
            // build instead of leaving the service out.
            if (!program) return R::fail(program.error());
            services.autostart = std::make_unique<desktop::XdgAutostart>(product_name, std::move(program).value(),
                                                                         autostart->launch_arguments);
        } else {
            services.url_opener = std::make_unique<gtk::GioUrlOpener>();
        }
    }

    return R::ok(std::make_unique<gtk::ShellApplication>(std::move(configuration), std::move(arguments),
                                                         std::move(services), std::move(impl_->setup)));
}

}  // namespace nimbel::platform
