#include "src/platform/gtk/web_window.h"

#include <gtk/gtk.h>

#include <cstdlib>

#include "src/platform/gtk/find_bar.h"

namespace nimbel::platform::gtk {

namespace {

Status closed_window(const std::string& label) { return Status::fail("the window \"" + label + "\" is closed"); }

// The modifiers the shortcuts look at, from an event's state.
template <class Press>
Press with_modifiers(Press press, guint state) {
    press.ctrl = (state & GDK_CONTROL_MASK) != 0;
    press.alt = (state & GDK_MOD1_MASK) != 0;
    press.shift = (state & GDK_SHIFT_MASK) != 0;
    press.super = (state & (GDK_SUPER_MASK | GDK_HYPER_MASK)) != 0;
    return press;
}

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
    return with_modifiers(std::move(press), event->state);
}

}  // namespace

// GTK signal handlers. Each one keeps the window alive while it runs (a
// handler may drop the application's last reference) and lets no exception
// through to GTK.
struct WebWindow::Signals {
    // Runs `handle` on the window, held meanwhile; an exception counts as an
    // event left alone.
    template <class Handle>
    static gboolean held(gpointer data, Handle&& handle) noexcept {
        try {
            const std::shared_ptr<WebWindow> self = static_cast<WebWindow*>(data)->shared_from_this();
            return handle(*self);
        } catch (...) {
            return FALSE;
        }
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        return held(data, [](WebWindow& self) -> gboolean {
            return self.deliver(WindowEvent{WindowEvent::Kind::close_requested, false}).prevent_close ? TRUE : FALSE;
        });
    }

    static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
        return held(data, [event](WebWindow& self) -> gboolean {
            self.deliver(WindowEvent{WindowEvent::Kind::focus_changed, event->in != 0});
            return FALSE;
        });
    }

    // The window's keys come before the page's: a page cannot keep the user
    // from closing, quitting or reloading.
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
        return held(data, [event](WebWindow& self) -> gboolean {
            const WindowShortcut shortcut = shortcut_for(key_press(event));
            EngineView* view = self.view_.get();
            switch (shortcut) {
                case WindowShortcut::none: return FALSE;
                case WindowShortcut::quit:
                    self.deliver(WindowEvent{WindowEvent::Kind::quit_requested, false});
                    break;
                case WindowShortcut::close:
                    // The same delete event as the window's close button.
                    gtk_window_close(self.window_);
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
                case WindowShortcut::find:
                    if (self.find_bar_) self.find_bar_->open();
                    break;
            }
            return TRUE;
        });
    }

    // The mouse's back and forward buttons over the page, before the page
    // sees them: both their presses and their releases are the window's.
    static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
        return held(data, [event](WebWindow& self) -> gboolean {
            const WindowShortcut shortcut = shortcut_for(with_modifiers(ButtonPress{event->button}, event->state));
            if (shortcut == WindowShortcut::none) return FALSE;
            EngineView* view = self.view_.get();
            // A double press comes as two presses first.
            if (event->type == GDK_BUTTON_PRESS && view != nullptr) {
                if (shortcut == WindowShortcut::back) view->go_back();
                else if (shortcut == WindowShortcut::forward) view->go_forward();
            }
            return TRUE;
        });
    }

    static gboolean on_page_key(GtkWidget*, GdkEventKey* event, gpointer data) {
        return held(data, [event](WebWindow& self) -> gboolean {
            self.last_page_key_ = {event->type, event->time, event->keyval, event->hardware_keycode};
            return FALSE;
        });
    }

    // The engine sends each key event to the page and, when the page leaves
    // it alone, hands it back to the window to go on as if the page had not
    // been there; the view then lets the next event it gets pass by the
    // page. An event handed back after the keyboard moved to the find bar
    // (the Ctrl of Ctrl+F) would reach the bar instead, and the next key
    // the user types on the page would be lost: it goes back to the view.
    static gboolean on_key_back_from_page(GtkWidget*, GdkEventKey* event, gpointer data) {
        return held(data, [event](WebWindow& self) -> gboolean {
            if (!self.view_) return FALSE;
            GtkWidget* page = self.view_->widget();
            const PageKey& last = self.last_page_key_;
            const bool handed_back = last.type == event->type && last.time == event->time &&
                                     last.keyval == event->keyval && last.keycode == event->hardware_keycode;
            if (!handed_back || gtk_window_get_focus(self.window_) == page) return FALSE;
            gtk_widget_event(page, reinterpret_cast<GdkEvent*>(event));
            return TRUE;
        });
    }

    // Ctrl and the wheel over the page zoom, as Ctrl+plus and Ctrl+minus.
    static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
        return held(data, [event](WebWindow& self) -> gboolean {
            double delta = 0.0;
            switch (event->direction) {
                case GDK_SCROLL_UP: delta = -1.0; break;
                case GDK_SCROLL_DOWN: delta = 1.0; break;
                case GDK_SCROLL_SMOOTH: {
                    gdouble dx = 0.0;
                    gdouble dy = 0.0;
                    if (gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), &dx, &dy) != FALSE) {
                        delta = dy;
                    }
                    break;
                }
                default: break;  // sideways
            }
            const ButtonPress mods = with_modifiers(ButtonPress{}, event->state);
            const auto steps = self.wheel_zoom_.steps(delta, mods.ctrl, mods.alt, mods.super);
            if (!steps) return FALSE;
            if (EngineView* view = self.view_.get()) {
                for (int i = 0; i < std::abs(*steps); ++i) view->zoom(*steps > 0 ? +1 : -1);
            }
            return TRUE;
        });
    }

    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
        return held(data, [](WebWindow& self) -> gboolean {
            self.deliver(WindowEvent{WindowEvent::Kind::other, false});
            return FALSE;
        });
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        held(data, [data](WebWindow& self) -> gboolean {
            if (self.destroyed_) return FALSE;
            self.destroyed_ = true;
            g_signal_handlers_disconnect_by_data(self.window_, data);
            self.release_page();
            if (self.on_destroyed_) self.on_destroyed_(self.label_);
            return FALSE;
        });
    }
};

WebWindow::WebWindow(std::string label, DestroyedCallback on_destroyed)
    : label_(std::move(label)), on_destroyed_(std::move(on_destroyed)) {}

std::shared_ptr<WebWindow> WebWindow::create(WindowSettings settings, WebEngine& engine,
                                             bridge::BridgeOptions bridge_options, DestroyedCallback on_destroyed,
                                             GtkApplication* application) {
    std::shared_ptr<WebWindow> window(new WebWindow(settings.label, std::move(on_destroyed)));

    // The view first, and its first load at once: the web process starts
    // while the rest of the window is made.
    std::weak_ptr<WebWindow> weak = window;
    const auto process_ended = [weak](WebProcessEnd end) {
        if (const auto self = weak.lock()) self->deliver(WindowEvent{WindowEvent::Kind::web_process_ended, false, end});
    };
    window->view_ = engine.create_view(
        WebViewOptions{std::move(settings.navigation), std::move(bridge_options), process_ended});
    // The page loads whether or not the window is shown.
    if (!settings.url.empty()) window->view_->load(settings.url);

    // A toplevel belongs to GTK's window list (and the application's, when
    // there is one); this reference is ours.
    GtkWidget* toplevel =
        application != nullptr ? gtk_application_window_new(application) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window->window_ = GTK_WINDOW(g_object_ref(toplevel));
    gtk_window_set_title(window->window_, settings.title.c_str());
    gtk_window_set_default_size(window->window_, settings.width, settings.height);
    // The page with the find bar under it.
    GtkWidget* page = window->view_->widget();
    window->find_bar_ = std::make_unique<FindBar>(page);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), page, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(box), window->find_bar_->widget(), FALSE, FALSE, 0);
    gtk_widget_show(page);
    gtk_widget_show(box);
    gtk_container_add(GTK_CONTAINER(window->window_), box);

    g_signal_connect(window->window_, "delete-event", G_CALLBACK(Signals::on_delete), window.get());
    g_signal_connect(window->window_, "focus-in-event", G_CALLBACK(Signals::on_focus), window.get());
    g_signal_connect(window->window_, "focus-out-event", G_CALLBACK(Signals::on_focus), window.get());
    g_signal_connect(window->window_, "configure-event", G_CALLBACK(Signals::on_configure), window.get());
    g_signal_connect(window->window_, "key-press-event", G_CALLBACK(Signals::on_key_press), window.get());
    g_signal_connect(window->window_, "destroy", G_CALLBACK(Signals::on_destroy), window.get());
    // The mouse's own steps over the page (side buttons, Ctrl and the
    // wheel), and the page's key events that come back while the find bar
    // has the keyboard.
    g_signal_connect(page, "button-press-event", G_CALLBACK(Signals::on_button), window.get());
    g_signal_connect(page, "button-release-event", G_CALLBACK(Signals::on_button), window.get());
    g_signal_connect(page, "scroll-event", G_CALLBACK(Signals::on_scroll), window.get());
    g_signal_connect(page, "key-press-event", G_CALLBACK(Signals::on_page_key), window.get());
    g_signal_connect(page, "key-release-event", G_CALLBACK(Signals::on_page_key), window.get());
    g_signal_connect(window->window_, "key-press-event", G_CALLBACK(Signals::on_key_back_from_page), window.get());
    g_signal_connect(window->window_, "key-release-event", G_CALLBACK(Signals::on_key_back_from_page), window.get());

    // A hidden window is realized all the same, so that showing it later has
    // less left to do.
    if (settings.visible) gtk_widget_show(GTK_WIDGET(window->window_));
    else gtk_widget_realize(GTK_WIDGET(window->window_));
    return window;
}

void WebWindow::release_page() {
    if (view_) g_signal_handlers_disconnect_by_data(view_->widget(), this);
    find_bar_.reset();
    view_.reset();
}

WebWindow::~WebWindow() {
    if (window_ == nullptr) return;
    // The view and its bridge go while the widget is still alive: they undo
    // their own signal connections on it.
    release_page();
    if (!destroyed_) {
        destroyed_ = true;
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
    g_object_unref(window_);
}

WindowEventResponse WebWindow::deliver(const WindowEvent& event) {
    WindowEventResponse response;
    if (!handler_) return response;
    // A copy: the handler may replace itself while it runs.
    WindowEventHandler handler = handler_;
    handler(event, response);
    return response;
}

template <class Act>
Status WebWindow::while_open(Act act) {
    if (destroyed_) return closed_window(label_);
    act();
    return Status::ok();
}

Status WebWindow::show() { return while_open([this] { gtk_widget_show(GTK_WIDGET(window_)); }); }

Status WebWindow::hide() { return while_open([this] { gtk_widget_hide(GTK_WIDGET(window_)); }); }

Status WebWindow::set_focus() { return while_open([this] { gtk_window_present(window_); }); }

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

Status WebWindow::minimize() { return while_open([this] { gtk_window_iconify(window_); }); }

Status WebWindow::set_resizable(bool resizable) {
    return while_open([this, resizable] { gtk_window_set_resizable(window_, resizable ? TRUE : FALSE); });
}

Status WebWindow::load_url(const std::string& url) {
    if (destroyed_ || !view_) return closed_window(label_);
    view_->load(url);
    return Status::ok();
}

}  // namespace nimbel::platform::gtk
