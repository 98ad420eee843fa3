#include "src/platform/gtk/find_bar.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "src/platform/gtk/window_shortcuts.h"

namespace nimbel::platform::gtk {
namespace {

// More matches than this are not counted one by one.
constexpr guint max_counted_matches = 1000;

constexpr WebKitFindOptions find_options =
    static_cast<WebKitFindOptions>(WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND);

KeyPress entry_key_press(const GdkEventKey* event) {
    KeyPress press;
    press.keyvals.push_back(event->keyval);
    press.ctrl = (event->state & GDK_CONTROL_MASK) != 0;
    press.alt = (event->state & GDK_MOD1_MASK) != 0;
    press.shift = (event->state & GDK_SHIFT_MASK) != 0;
    press.super = (event->state & (GDK_SUPER_MASK | GDK_HYPER_MASK)) != 0;
    return press;
}

// An icon button that says what it does to the pointer and to assistive
// technologies alike.
GtkWidget* icon_button(const char* icon, const char* name) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_widget_set_tooltip_text(button, name);
    gtk_widget_set_focus_on_click(button, FALSE);
    if (AtkObject* accessible = gtk_widget_get_accessible(button)) atk_object_set_name(accessible, name);
    return button;
}

}  // namespace

// GTK and WebKit signal handlers; none lets an exception through.
struct FindBar::Signals {
    static gboolean on_entry_key(GtkWidget*, GdkEventKey* event, gpointer data) {
        try {
            auto* self = static_cast<FindBar*>(data);
            switch (find_bar_key(entry_key_press(event))) {
                case FindBarKey::none: return FALSE;
                case FindBarKey::next: self->step(true); break;
                case FindBarKey::previous: self->step(false); break;
                case FindBarKey::close: self->close(); break;
            }
            return TRUE;
        } catch (...) {
            return FALSE;
        }
    }

    static void on_changed(GtkEditable*, gpointer data) {
        try {
            static_cast<FindBar*>(data)->search();
        } catch (...) {
        }
    }

    // The previous, next and close buttons.
    static void on_clicked(GtkButton* button, gpointer data) {
        try {
            auto* self = static_cast<FindBar*>(data);
            if (GTK_WIDGET(button) == self->close_) self->close();
            else self->step(GTK_WIDGET(button) == self->next_);
        } catch (...) {
        }
    }

    static void on_found(WebKitFindController*, guint count, gpointer data) {
        try {
            const std::string text = count > max_counted_matches
                                         ? "Совпадений: более " + std::to_string(max_counted_matches)
                                         : "Совпадений: " + std::to_string(count);
            static_cast<FindBar*>(data)->show_count(text.c_str(), false);
        } catch (...) {
        }
    }

    static void on_not_found(WebKitFindController*, gpointer data) {
        try {
            static_cast<FindBar*>(data)->show_count("Не найдено", true);
        } catch (...) {
        }
    }
};

FindBar::FindBar(GtkWidget* web_view)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(web_view))),
      controller_(WEBKIT_FIND_CONTROLLER(g_object_ref(webkit_web_view_get_find_controller(view_.get())))) {
    bar_ = retain_sink(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4));
    GtkWidget* bar = bar_.get();
    gtk_widget_set_name(bar, "find-bar");
    g_object_set(bar, "margin", 4, nullptr);
    // The window shows what it holds; the bar only when it is opened.
    gtk_widget_set_no_show_all(bar, TRUE);

    entry_ = gtk_search_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), "Найти на странице");
    gtk_entry_set_width_chars(GTK_ENTRY(entry_), 30);
    if (AtkObject* accessible = gtk_widget_get_accessible(entry_)) {
        atk_object_set_name(accessible, "Найти на странице");
    }
    count_ = gtk_label_new(nullptr);
    previous_ = icon_button("go-up-symbolic", "Предыдущее совпадение");
    next_ = icon_button("go-down-symbolic", "Следующее совпадение");
    close_ = icon_button("window-close-symbolic", "Закрыть поиск");

    gtk_box_pack_start(GTK_BOX(bar), entry_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar), previous_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar), next_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar), count_, FALSE, FALSE, 4);
    gtk_box_pack_end(GTK_BOX(bar), close_, FALSE, FALSE, 0);
    for (GtkWidget* child : {entry_, count_, previous_, next_, close_}) gtk_widget_show(child);

    g_signal_connect(entry_, "key-press-event", G_CALLBACK(Signals::on_entry_key), this);
    g_signal_connect(entry_, "changed", G_CALLBACK(Signals::on_changed), this);
    for (GtkWidget* button : {previous_, next_, close_})
        g_signal_connect(button, "clicked", G_CALLBACK(Signals::on_clicked), this);
    g_signal_connect(controller_.get(), "found-text", G_CALLBACK(Signals::on_found), this);
    g_signal_connect(controller_.get(), "failed-to-find-text", G_CALLBACK(Signals::on_not_found), this);
}

FindBar::~FindBar() {
    g_signal_handlers_disconnect_by_data(controller_.get(), this);
    for (GtkWidget* child : {entry_, previous_, next_, close_}) g_signal_handlers_disconnect_by_data(child, this);
}

void FindBar::open() {
    gtk_widget_show(bar_.get());
    // Focusing an entry selects its text.
    gtk_widget_grab_focus(entry_);
    if (gtk_entry_get_text_length(GTK_ENTRY(entry_)) > 0) search();
}

void FindBar::close() {
    webkit_find_controller_search_finish(controller_.get());
    gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
    gtk_widget_hide(bar_.get());
}

void FindBar::search() {
    WebKitFindController* controller = controller_.get();
    const gchar* text = gtk_entry_get_text(GTK_ENTRY(entry_));
    if (text == nullptr || *text == '\0') {
        webkit_find_controller_search_finish(controller);
        show_count("", false);
        return;
    }
    webkit_find_controller_search(controller, text, find_options, max_counted_matches);
}

void FindBar::step(bool forward) {
    WebKitFindController* controller = controller_.get();
    const gchar* text = gtk_entry_get_text(GTK_ENTRY(entry_));
    if (text == nullptr || *text == '\0') return;
    // Until the entry's text has been searched for, a step is that search.
    const gchar* searched = webkit_find_controller_get_search_text(controller);
    if (searched == nullptr || g_strcmp0(searched, text) != 0) {
        search();
        return;
    }
    if (forward) webkit_find_controller_search_next(controller);
    else webkit_find_controller_search_previous(controller);
}

void FindBar::show_count(const char* text, bool failed) {
    gtk_label_set_text(GTK_LABEL(count_), text);
    GtkStyleContext* style = gtk_widget_get_style_context(entry_);
    if (failed) gtk_style_context_add_class(style, GTK_STYLE_CLASS_ERROR);
    else gtk_style_context_remove_class(style, GTK_STYLE_CLASS_ERROR);
}

}  // namespace nimbel::platform::gtk
