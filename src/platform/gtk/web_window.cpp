#include "src/platform/gtk/web_window.h"

#include <gtk/gtk.h>

#include "src/platform/gtk/window_shortcuts.h"

namespace nimbel::platform::gtk {

namespace {

Status closed_window(const std::string& label) { return Status::fail("the window \"" + label + "\" is closed"); }

// The press as the shortcuts see it: its key value, then what the same key
// gives in each layout of the keyboard (first level, layouts in order).
KeyPress key_press(GdkEventKey* event) {
    KeyPress press;
    press.keyvals.push_back(event->keyval);
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
    GdkKeymapKey* keys = nullptr;
    guint* keyvals = nullptr;
    gint count = 0;
    if (keymap != nullptr &&
        gdk_keymap_get_entries_for_keycode(keymap, event->hardware_keycode, &keys, &keyvals, &count) != FALSE) {
        for (gint i = 0; i < count; ++i)
            if (keys[i].level == 0) press.keyvals.push_back(keyvals[i]);
        g_free(keys);
        g_free(keyvals);
    }
    press.ctrl = (event->state & GDK_CONTROL_MASK) != 0;
    press.alt = (event->state & GDK_MOD1_MASK) != 0;
    press.shift = (event->state & GDK_SHIFT_MASK) != 0;
    press.super = (event->state & (GDK_SUPER_MASK | GDK_HYPER_MASK)) != 0;
    return press;
}

}  // namespace

// GTK signal handlers. Each one keeps the window alive while it runs (a
// handler may drop the application's last reference) and lets no exception
// through to GTK.
struct WebWindow::Signals {
    static std::shared_ptr<WebWindow> hold(gpointer data) {
        return static_cast<WebWindow*>(data)->shared_from_this();
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        try {
            auto self = hold(data);
            WindowEventResponse response;
            self->deliver(WindowEvent{WindowEvent::Kind::close_requested, false}, response);
            return response.prevent_close ? TRUE : FALSE;
        } catch (...) {
            return FALSE;
        }
    }

    static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
        try {
            auto self = hold(data);
            WindowEventResponse response;
            self->deliver(WindowEvent{WindowEvent::Kind::focus_changed, event->in != 0}, response);
        } catch (...) {
        }
        return FALSE;
    }

    // The window's keys come before the page's: a page cannot keep the user
    // from closing, quitting or reloading.
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
        try {
            auto self = hold(data);
            const WindowShortcut shortcut = shortcut_for(key_press(event));
            EngineView* view = self->view_.get();
            switch (shortcut) {
                case WindowShortcut::none: return FALSE;
                case WindowShortcut::quit: {
                    WindowEventResponse response;
                    self->deliver(WindowEvent{WindowEvent::Kind::quit_requested, false}, response);
                    break;
                }
                case WindowShortcut::close:
                    // The same delete event as the window's close button.
                    gtk_window_close(self->window_);
                    break;
                case WindowShortcut::reload:
                    if (view != nullptr) view->reload();
                    break;
                case WindowShortcut::zoom_in:
                    if (view != nullptr) view->zoom(+1);
                    break;
                case WindowShortcut::zoom_out:
                    if (view != nullptr) view->zoom(-1);
                    break;
                case WindowShortcut::zoom_reset:
                    if (view != nullptr) view->zoom(0);
                    break;
                case WindowShortcut::back:
                    if (view != nullptr) view->go_back();
                    break;
                case WindowShortcut::forward:
                    if (view != nullptr) view->go_forward();
                    break;
            }
            return TRUE;
        } catch (...) {
            return FALSE;
        }
    }

    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
        try {
            auto self = hold(data);
            WindowEventResponse response;
            self->deliver(WindowEvent{WindowEvent::Kind::other, false}, response);
        } catch (...) {
        }
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        try {
            auto self = hold(data);
            if (self->destroyed_) return;
            self->destroyed_ = true;
            g_signal_handlers_disconnect_by_data(self->window_, data);
            self->view_.reset();
            if (self->on_destroyed_) self->on_destroyed_(self->label_);
        } catch (...) {
        }
    }
};

WebWindow::WebWindow(std::string label, DestroyedCallback on_destroyed)
    : label_(std::move(label)), on_destroyed_(std::move(on_destroyed)) {}

std::shared_ptr<WebWindow> WebWindow::create(WindowSettings settings, WebEngine& engine,
                                             bridge::BridgeOptions bridge_options, DestroyedCallback on_destroyed) {
    std::shared_ptr<WebWindow> window(new WebWindow(settings.label, std::move(on_destroyed)));

    // The view first, and its first load at once: the web process starts
    // while the rest of the window is made.
    std::weak_ptr<WebWindow> weak = window;
    const auto process_ended = [weak](WebProcessEnd end) {
        if (const auto self = weak.lock()) {
            WindowEventResponse response;
            self->deliver(WindowEvent{WindowEvent::Kind::web_process_ended, false, end}, response);
        }
    };
    window->view_ = engine.create_view(
        WebViewOptions{std::move(settings.navigation), std::move(bridge_options), process_ended});
    // The page loads whether or not the window is shown.
    if (!settings.url.empty()) window->view_->load(settings.url);

    // A toplevel belongs to GTK's window list; this reference is ours.
    window->window_ = GTK_WINDOW(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
    gtk_window_set_title(window->window_, settings.title.c_str());
    gtk_window_set_default_size(window->window_, settings.width, settings.height);
    gtk_container_add(GTK_CONTAINER(window->window_), window->view_->widget());
    gtk_widget_show(window->view_->widget());

    g_signal_connect(window->window_, "delete-event", G_CALLBACK(Signals::on_delete), window.get());
    g_signal_connect(window->window_, "focus-in-event", G_CALLBACK(Signals::on_focus), window.get());
    g_signal_connect(window->window_, "focus-out-event", G_CALLBACK(Signals::on_focus), window.get());
    g_signal_connect(window->window_, "configure-event", G_CALLBACK(Signals::on_configure), window.get());
    g_signal_connect(window->window_, "key-press-event", G_CALLBACK(Signals::on_key_press), window.get());
    g_signal_connect(window->window_, "destroy", G_CALLBACK(Signals::on_destroy), window.get());

    // A hidden window is realized all the same, so that showing it later has
    // less left to do.
    if (settings.visible) gtk_widget_show(GTK_WIDGET(window->window_));
    else gtk_widget_realize(GTK_WIDGET(window->window_));
    return window;
}

WebWindow::~WebWindow() {
    if (window_ == nullptr) return;
    // The view and its bridge go while the widget is still alive: they undo
    // their own signal connections on it.
    view_.reset();
    if (!destroyed_) {
        destroyed_ = true;
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
    g_object_unref(window_);
}

bool WebWindow::deliver(const WindowEvent& event, WindowEventResponse& response) {
    if (!handler_) return false;
    // A copy: the handler may replace itself while it runs.
    WindowEventHandler handler = handler_;
    handler(event, response);
    return true;
}

Status WebWindow::show() {
    if (destroyed_) return closed_window(label_);
    gtk_widget_show(GTK_WIDGET(window_));
    return Status::ok();
}

Status WebWindow::hide() {
    if (destroyed_) return closed_window(label_);
    gtk_widget_hide(GTK_WIDGET(window_));
    return Status::ok();
}

Status WebWindow::set_focus() {
    if (destroyed_) return closed_window(label_);
    gtk_window_present(window_);
    return Status::ok();
}

Status WebWindow::present(const std::string& activation_token) {
    if (destroyed_) return closed_window(label_);
    // The token names the launch that asked for the window: on X11 it
    // carries the user's timestamp (and ends the launcher's busy cursor), on
    // Wayland it is the activation token the compositor honours.
    // GTK hands the token to the window system only for a realized window
    // (a window that was never shown is not).
    if (!activation_token.empty() && g_utf8_validate(activation_token.c_str(), -1, nullptr)) {
        gtk_widget_realize(GTK_WIDGET(window_));
        gtk_window_set_startup_id(window_, activation_token.c_str());
    }
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
    return Status::ok();
}

Status WebWindow::minimize() {
    if (destroyed_) return closed_window(label_);
    gtk_window_iconify(window_);
    return Status::ok();
}

Status WebWindow::set_resizable(bool resizable) {
    if (destroyed_) return closed_window(label_);
    gtk_window_set_resizable(window_, resizable ? TRUE : FALSE);
    return Status::ok();
}

bool WebWindow::is_visible() const {
    return !destroyed_ && gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
}

void WebWindow::on_window_event(WindowEventHandler handler) { handler_ = std::move(handler); }

Status WebWindow::load_url(const std::string& url) {
    if (destroyed_ || !view_) return closed_window(label_);
    view_->load(url);
    return Status::ok();
}

GtkWindow* WebWindow::native_window() const noexcept { return destroyed_ ? nullptr : window_; }

}  // namespace nimbel::platform::gtk
