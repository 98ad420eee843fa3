#include "src/platform/gtk/gtk_toolkit.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "src/common/environment.h"
#include "src/common/fd_io.h"
#include "src/common/leftovers.h"
#include "src/platform/gtk/web_sandbox.h"

namespace nimbel::platform::gtk {

namespace {

constexpr const char* app_id_key = "nimbel-wayland-app-id";

// GTK 3 names a Wayland toplevel after the program; the desktop matches
// windows to launchers by this id. Set each time the window is mapped, once
// its toplevel exists.
void name_wayland_toplevel([[maybe_unused]] GtkWindow* window, [[maybe_unused]] const std::string& app_id) {
#ifdef GDK_WINDOWING_WAYLAND
    if (window == nullptr || app_id.empty() || !GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) return;
    g_object_set_data_full(G_OBJECT(window), app_id_key, g_strdup(app_id.c_str()), g_free);
    g_signal_connect_after(window, "map", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                               GdkWindow* native = gtk_widget_get_window(widget);
                               const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), app_id_key));
                               if (native != nullptr && id != nullptr) gdk_wayland_window_set_application_id(native, id);
                           }),
                           nullptr);
#endif
}

// What GTK itself says when it cannot open the display.
std::string display_failure() {
    const gchar* name = gdk_get_display_arg_name();
    if (name == nullptr) name = std::getenv("DISPLAY");
    return std::string("Cannot open display: ") + (name != nullptr ? name : "");
}

}  // namespace

Result<std::unique_ptr<GtkToolkit>> GtkToolkit::start(ShellApplication& app, ToolkitParts parts) {
    using R = Result<std::unique_ptr<GtkToolkit>>;
    // GTK takes its own options out of a copy; the application keeps its
    // command line as given.
    int gtk_argc = app.argv() != nullptr ? app.argc() : 0;
    std::vector<char*> gtk_argv(app.argv(), app.argv() + gtk_argc);
    gtk_argv.push_back(nullptr);
    char** gtk_args = gtk_argv.data();
    if (!gtk_init_check(&gtk_argc, &gtk_args)) return R::fail(display_failure());
    auto toolkit = std::make_unique<GtkToolkit>(app, std::move(parts));
    // The end of a session ends the shell like a termination signal: the
    // server's group is stopped and the files go, with one line saying why.
    watch_display_loss([self = toolkit.get()](DisplayLoss how, const std::string& name) {
        self->display_lost(how, name);
    });
    return R::ok(std::move(toolkit));
}

GtkToolkit::GtkToolkit(ShellApplication& app, ToolkitParts parts) : app_(app), parts_(std::move(parts)) {}

void GtkToolkit::display_lost(DisplayLoss how, const std::string& name) {
    write_stderr_line("lost the connection to the display " + name + "; stopping\n");
    if (how == DisplayLoss::closed) {
        app_.exit(0);
        return;
    }
    // Xlib ends the process when this returns: the clean-ups run here. One
    // that needs the display again may end the process before the rest have
    // run; the server's reaper then does what is left.
    app_.end_now(0);
}

Result<std::shared_ptr<Window>> GtkToolkit::create_window(WindowSettings settings) {
    using R = Result<std::shared_ptr<Window>>;
    if (settings.label.empty()) return R::fail("a window needs a label");
    if (windows_.count(settings.label) != 0) {
        return R::fail("a window with the label \"" + settings.label + "\" already exists");
    }
    if (!engine_) {
        auto data_dir = app_.path().app_local_data_dir();
        if (!data_dir) return R::fail(data_dir.error());
        auto engine = WebEngine::create(data_dir.value(), parts_.content);
        if (!engine) return R::fail(engine.error());
        engine_ = std::move(engine).value();
        if (engine_->sandboxed()) {
            // WebKit leaves a record per sandboxed process in the runtime
            // directory when this process ends.
            const std::filesystem::path runtime_dir(g_get_user_runtime_dir());
            app_.at_exit([runtime_dir, pid = ::getpid()] { remove_own_sandbox_records(runtime_dir, pid); });
            // And the server's reaper removes them should this process die
            // without its clean-ups.
            leave_for_reaper(Leftover::sandbox_records, runtime_dir);
        }
    }

    const std::string label = settings.label;
    bridge::BridgeOptions bridge_options{label, label, settings.intercept_links, parts_.grant_check};
    // One of the application's windows: GTK shows the application's id and
    // place on the bus on it, where desktops find its actions.
    auto window = WebWindow::create(std::move(settings), *engine_, std::move(bridge_options),
                                    [this](const std::string& gone) { window_destroyed(gone); }, app_.native());
    name_wayland_toplevel(window->native_window(), parts_.wayland_app_id);
    windows_.emplace(label, window);
    return R::ok(std::move(window));
}

std::shared_ptr<Window> GtkToolkit::get_window(const std::string& label) const {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

void GtkToolkit::end_startup_feedback() noexcept {
    // The launcher's startup id that GTK took from the environment when it
    // opened the display; nothing when there was none.
    if (gdk_display_get_default() != nullptr) gdk_notify_startup_complete();
}

void GtkToolkit::window_destroyed(const std::string& label) {
    windows_.erase(label);
    // As in any windowed application: when the last window is closed for
    // good, the application ends.
    if (windows_.empty() && !app_.exit_requested()) app_.exit(0);
}

void GioUrlOpener::open_url(const std::string& url) {
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const auto& name : own_variable_names()) g_app_launch_context_unsetenv(context, name.c_str());
    // No callback: whether the handler starts is not reported to anyone.
    g_app_info_launch_default_for_uri_async(url.c_str(), context, nullptr, nullptr, nullptr);
    g_object_unref(context);
}

}  // namespace nimbel::platform::gtk
