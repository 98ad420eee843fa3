#pragma once

// The windows over GTK and WebKitGTK: GTK started on the application's
// display, one web engine for every window (made with the first), the
// windows by label, and the end of the session seen as the display's loss.

#include <map>
#include <memory>
#include <string>

#include "src/common/result.h"
#include "src/platform/app/shell_application.h"
#include "src/platform/bridge/page_bridge.h"
#include "src/platform/gtk/content_scheme.h"
#include "src/platform/gtk/display_loss.h"
#include "src/platform/gtk/web_engine.h"
#include "src/platform/gtk/web_window.h"
#include "src/platform/services.h"

namespace nimbel::platform::gtk {

// What the windows are built on.
struct ToolkitParts {
    ContentSource content;           // the private content scheme's files
    bridge::GrantCheck grant_check;  // what pages may ask of the shell
    // The windows' app id on Wayland, the launcher's name (desktop entry);
    // empty: GTK's own (the program's name).
    std::string wayland_app_id;
};

class GtkToolkit final : public Toolkit {
public:
    // Initialises GTK on the application's command line, once. Plain GTK
    // initialisation: no application id is registered with the session, so
    // a second instance is not turned away. Fails with the toolkit's own
    // description when there is no display.
    static Result<std::unique_ptr<GtkToolkit>> start(ShellApplication& app, ToolkitParts parts);

    GtkToolkit(ShellApplication& app, ToolkitParts parts);
    GtkToolkit(const GtkToolkit&) = delete;
    GtkToolkit& operator=(const GtkToolkit&) = delete;

    Result<std::shared_ptr<Window>> create_window(WindowSettings settings) override;
    std::shared_ptr<Window> get_window(const std::string& label) const override;
    void end_startup_feedback() noexcept override;

private:
    void window_destroyed(const std::string& label);
    void display_lost(DisplayLoss how, const std::string& name);

    ShellApplication& app_;
    ToolkitParts parts_;
    std::unique_ptr<WebEngine> engine_;  // made with the first window
    std::map<std::string, std::shared_ptr<WebWindow>> windows_;  // go before the engine
};

// Hands addresses to the desktop's default handler for their scheme through
// GIO's application registry (mimeapps.list and desktop files). The handler is
// launched asynchronously and never waited for; no shell is involved, so the
// address cannot be read as a command line. The handler gets the environment
// the shell was started with.
class GioUrlOpener final : public UrlOpener {
public:
    void open_url(const std::string& url) override;
};

}  // namespace nimbel::platform::gtk
