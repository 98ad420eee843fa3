#pragma once

// A top-level GTK window holding one web view of the application's engine.

#include <functional>
#include <memory>
#include <string>

#include "src/platform/application.h"
#include "src/platform/gtk/web_engine.h"
#include "src/platform/gtk/window_shortcuts.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;

namespace nimbel::platform::gtk {

class FindBar;

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
public:
    // Called once the window is gone for good (its close was not prevented).
    using DestroyedCallback = std::function<void(const std::string& label)>;

    // Makes the window with its title and inner size, puts the web view in
    // it, starts loading settings.url and shows the window unless
    // settings.visible is false. With `application`, the window is one of
    // its windows (a GtkApplicationWindow).
    static std::shared_ptr<WebWindow> create(WindowSettings settings, WebEngine& engine,
                                             bridge::BridgeOptions bridge_options, DestroyedCallback on_destroyed,
                                             GtkApplication* application = nullptr);

    ~WebWindow() override;
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    Status show() override;
    Status hide() override;
    Status set_focus() override;
    Status present(const std::string& activation_token) override;
    Status minimize() override;
    Status set_resizable(bool resizable) override;
    void on_window_event(WindowEventHandler handler) override { handler_ = std::move(handler); }
    Status load_url(const std::string& url) override;

    // The toolkit window and the web view, for code of this layer; null and
    // empty once the window is destroyed.
    GtkWindow* native_window() const noexcept { return destroyed_ ? nullptr : window_; }
    EngineView* view() const noexcept { return view_.get(); }

private:
    WebWindow(std::string label, DestroyedCallback on_destroyed);
    WindowEventResponse deliver(const WindowEvent& event);
    // Runs `act` on the toolkit window; a closed window fails instead.
    template <class Act>
    Status while_open(Act act);
    // Disconnects the page's handlers, then lets go of the find bar and the view.
    void release_page();

    struct Signals;
    std::string label_;
    DestroyedCallback on_destroyed_;
    WindowEventHandler handler_;
    GtkWindow* window_ = nullptr;  // one reference of ours, released in the destructor
    std::unique_ptr<EngineView> view_;
    std::unique_ptr<FindBar> find_bar_;  // goes before view_ does
    WheelZoom wheel_zoom_;
    // The last key event the page got: the engine hands the events the page
    // left alone back to the window, perhaps after the keyboard has moved.
    struct PageKey {
        int type = 0;
        unsigned time = 0;
        unsigned keyval = 0;
        unsigned keycode = 0;
    } last_page_key_;
    bool destroyed_ = false;
};

}  // namespace nimbel::platform::gtk
