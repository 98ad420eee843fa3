#include "src/platform/gtk/web_engine.h"

#include <gtk/gtk.h>
#include <sys/statvfs.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/common/fd_io.h"
#include "src/common/queued_line_writer.h"
#include "src/common/unicode_text.h"
#include "src/platform/gtk/context_menu_plan.h"
#include "src/platform/gtk/display_loss.h"
#include "src/platform/gtk/navigation_decision.h"
#include "src/platform/gtk/page_confinement.h"
#include "src/platform/gtk/page_prompt_limits.h"
#include "src/platform/gtk/sandbox_display_rule.h"
#include "src/platform/gtk/scheme_response.h"
#include "src/platform/gtk/web_data_bounds.h"
#include "src/platform/gtk/web_sandbox.h"
#include "src/platform/gtk/window_shortcuts.h"

namespace nimbel::platform::gtk {

namespace {

// Answers <scheme>://localhost/<path> from the engine's content source.
void answer_content_scheme(WebKitURISchemeRequest* request, gpointer data) {
    try {
        const gchar* raw_path = webkit_uri_scheme_request_get_path(request);
        GCharPtr decoded(raw_path != nullptr ? g_uri_unescape_string(raw_path, nullptr) : nullptr);
        const std::string path = decoded ? decoded.get() : (raw_path != nullptr ? raw_path : "/");

        finish_scheme_request(request, answer_content_request(path, *static_cast<const ContentSource*>(data)));
    } catch (const std::exception& error) {
        fail_scheme_request(request, error.what());
    } catch (...) {
        fail_scheme_request(request, "content request failed");
    }
}

// A page can start downloads as fast as it likes, of addresses it makes up:
// their line is rate-limited and shows only the start of the address.
nimbel::LimitedLineKind download_lines{"refused a download"};

// The window downloads nothing: an attachment, a type it cannot show or an
// <a download> is cancelled before anything is written.
void refuse_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    // A download without a request or address is still reported, with nothing after the colon.
    nimbel::write_stderr_line_limited(
        download_lines, "refused a download: " + nimbel::outside_text_in_line(uri != nullptr ? uri : "") + "\n");
    webkit_download_cancel(download);
}

// A load put off to an idle pass of the main loop. It holds its own reference to the view, so the
// view still exists if its window closes in between.
struct DeferredLoad {
    GObjectPtr<WebKitWebView> view;
    std::string url;
};

// Returning G_SOURCE_REMOVE makes GLib drop the source and call free_deferred_load, which is why
// the load is not deleted here.
gboolean run_deferred_load(gpointer data) {
    auto* load = static_cast<DeferredLoad*>(data);
    webkit_web_view_load_uri(load->view.get(), load->url.c_str());
    return G_SOURCE_REMOVE;
}

void free_deferred_load(gpointer data) { delete static_cast<DeferredLoad*>(data); }

// Suggestions for misspelt words in text fields, in Russian and English
// where those dictionaries are installed. Loading the dictionaries holds the
// GUI thread for some 15 ms (far longer on a slow machine), long enough to
// hold up the page's own navigations: they are loaded when the user first
// types into a page, not while pages load.
void start_spell_checking(WebKitWebContext* context) {
    if (webkit_web_context_get_spell_checking_enabled(context)) return;
    static const gchar* const languages[] = {"ru_RU", "en_US", nullptr};
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
    webkit_web_context_set_spell_checking_languages(context, languages);
}

// Why the web process cannot run in the sandbox here; none when it can.
// Gives WAYLAND_DISPLAY the form the sandbox shares where that is all it
// takes. The variable exists already then, and overwriting an existing
// variable leaves every earlier value readable for threads that read the
// environment meanwhile.
std::optional<std::string> sandbox_unavailable_for_display() {
    if (auto problem = sandbox_runtime_dir_problem(g_get_user_runtime_dir())) return problem;
    const SandboxDisplayVerdict display = sandbox_display_verdict(current_display_settings(opened_display_kind()));
    if (display.unreachable) return display.unreachable;
    if (display.wayland_display) g_setenv("WAYLAND_DISPLAY", display.wayland_display->c_str(), TRUE);
    return web_sandbox_unavailable();
}

// There is no default label, so a compiler that warns about unhandled enumerators points out a
// type WebKit adds. At run time such a value comes out as `other`.
NavigationCause navigation_cause(WebKitNavigationType type) {
    switch (type) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationCause::link;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return NavigationCause::form;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationCause::back_forward;
        case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationCause::reload;
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationCause::form_resubmitted;
        case WEBKIT_NAVIGATION_TYPE_OTHER: break;
    }
    return NavigationCause::other;
}

// What the policy needs to know of a navigation, all of it from the
// navigation's own action: the engine gives a redirect the action of the
// navigation it redirects.
NavigationRequest navigation_request(WebKitNavigationPolicyDecision* decision) {
    NavigationRequest out;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    // Without an action, or without a request further down, the fields not yet filled in keep
    // their defaults.
    if (action == nullptr) return out;
    out.user_started = started_by_users_link(NavigationOrigin{
        navigation_cause(webkit_navigation_action_get_navigation_type(action)),
        webkit_navigation_action_is_user_gesture(action) != FALSE,
        webkit_navigation_action_get_mouse_button(action),
    });
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (request == nullptr) return out;
    const gchar* uri = webkit_uri_request_get_uri(request);
    out.url = uri != nullptr ? uri : "";
    const gchar* method = webkit_uri_request_get_http_method(request);
    // Judged by the method, not by looking for a body: POST gives true, "get" gives false because
    // case is ignored, and a missing method counts as having none.
    out.has_body = method != nullptr && g_ascii_strcasecmp(method, "GET") != 0 && g_ascii_strcasecmp(method, "HEAD") != 0;
    return out;
}

// ---------------------------------------------------------------- EngineView

using Clock = std::chrono::steady_clock;

// The engine's stock actions for the entries the window labels itself.
constexpr std::pair<ContextMenuEntry::Kind, WebKitContextMenuAction> menu_actions[] = {
    {ContextMenuEntry::Kind::cut, WEBKIT_CONTEXT_MENU_ACTION_CUT},
    {ContextMenuEntry::Kind::copy, WEBKIT_CONTEXT_MENU_ACTION_COPY},
    {ContextMenuEntry::Kind::paste, WEBKIT_CONTEXT_MENU_ACTION_PASTE},
    {ContextMenuEntry::Kind::select_all, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL},
    {ContextMenuEntry::Kind::copy_link_address, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD},
    {ContextMenuEntry::Kind::reload, WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
};

ContextMenuEntry::Kind menu_entry_kind(WebKitContextMenuItem* item) {
    if (webkit_context_menu_item_is_separator(item) != FALSE) return ContextMenuEntry::Kind::separator;
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    if (action == WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS) return ContextMenuEntry::Kind::spelling_suggestion;
    for (const auto& [kind, stock] : menu_actions)
        if (stock == action) return kind;
    return ContextMenuEntry::Kind::other;
}

WebKitContextMenuAction menu_action(ContextMenuEntry::Kind kind) {
    for (const auto& [entry, stock] : menu_actions)
        if (entry == kind) return stock;
    return WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
}

// A dialog answered without being shown: alert returns, confirm says no, a
// prompt gives nothing, and the page may be left.
void answer_unshown(WebKitScriptDialog* dialog) {
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM: webkit_script_dialog_confirm_set_confirmed(dialog, FALSE); break;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: webkit_script_dialog_confirm_set_confirmed(dialog, TRUE); break;
        // Alerts and prompts need nothing set: a prompt whose text was not set returns null to the
        // page.
        default: break;
    }
}

void step_history(WebKitWebView* view, bool back) {
    WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view);
    WebKitBackForwardListItem* item =
        back ? webkit_back_forward_list_get_back_item(list) : webkit_back_forward_list_get_forward_item(list);
    const gchar* current = webkit_web_view_get_uri(view);
    const gchar* target = item != nullptr ? webkit_back_forward_list_item_get_uri(item) : nullptr;
    // Nothing happens at either end of the history, where there is no item, nor before the view
    // has an address. Otherwise the rule judges the step by the address left and the address
    // reached.
    if (current == nullptr || target == nullptr || !history_step_allowed(current, target)) return;
    webkit_web_view_go_to_back_forward_list_item(view, item);
}

// The capacity of the volume `dir` is on (or would be on, made), 0 when
// unknown.
std::uint64_t volume_capacity(std::filesystem::path dir) {
    for (;;) {
        struct statvfs volume {};
        if (::statvfs(dir.c_str(), &volume) == 0) return static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize;
        if (!dir.has_parent_path() || dir.parent_path() == dir) return 0;
        dir = dir.parent_path();
    }
}

// Bounds for the web and network processes' memory, set before either starts.
GObjectPtr<WebKitWebContext> bounded_context(WebKitWebsiteDataManager* data_manager) {
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(memory, web_process_memory_limit_mib);
    // Strict first: the conservative threshold must stay below it.
    webkit_memory_pressure_settings_set_strict_threshold(memory, web_process_strict_threshold);
    webkit_memory_pressure_settings_set_conservative_threshold(memory, web_process_conservative_threshold);
    webkit_memory_pressure_settings_set_kill_threshold(memory, web_process_kill_threshold);
    webkit_memory_pressure_settings_set_poll_interval(memory, web_process_memory_poll_seconds);
    webkit_website_data_manager_set_memory_pressure_settings(memory);
    auto context = adopt(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager,
                                                         "memory-pressure-settings", memory, nullptr)));
    webkit_memory_pressure_settings_free(memory);
    return context;
}

// What no page of the window uses: speech, and connections or look-ups made
// ahead of any request (which no content filter sees).
void turn_off_unwanted_features(WebKitSettings* settings) {
    static const char* const unwanted[] = {"SpeechSynthesisAPI", "LinkPreconnect", "LinkPreconnectEarlyHints",
                                           "LinkDNSPrefetch", "LinkPrefetch"};
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const gchar* id = webkit_feature_get_identifier(feature);
        for (const char* name : unwanted)
            if (id != nullptr && g_strcmp0(id, name) == 0) webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

}  // namespace

struct EngineView::Impl {
    // A script dialog shown in a window of the shell's own; the page waits
    // for its answer.
    struct ShownDialog {
        // The response handler is given just the ShownDialog and finds the rest of the view's
        // state through this.
        Impl* owner = nullptr;
        WebKitScriptDialog* dialog = nullptr;  // one reference of ours
        GtkWidget* window = nullptr;
        GtkWidget* entry = nullptr;  // a prompt's text field
    };

    GObjectPtr<WebKitWebView> view;
    NavigationHandler navigation;
    std::function<void(WebProcessEnd)> process_ended;
    std::unique_ptr<bridge::PageBridge> page_bridge;
    // After the view: it is let go of first.
    std::unique_ptr<ViewConfinement> confinement;
    // Set by the shell's own loads until the next page is committed: the
    // page being left is not asked whether it may be left.
    bool shell_load = false;
    ScriptDialogLimit dialog_limit;
    PrintLimit print_limit;
    std::vector<std::unique_ptr<ShownDialog>> dialogs;

    ~Impl() {
        // Pages waiting for an answer get the unshown one.
        for (auto& shown : dialogs) {
            answer_unshown(shown->dialog);
            close_dialog(*shown);
        }
    }

    // Hands the answer set on the dialog to the page and takes the window down.
    static void close_dialog(ShownDialog& shown) {
        g_signal_handlers_disconnect_by_data(shown.window, &shown);
        webkit_script_dialog_close(shown.dialog);
        webkit_script_dialog_unref(shown.dialog);
        gtk_widget_destroy(shown.window);
    }

    // No fullscreen: the page keeps to the window, with its frame.
    static gboolean on_enter_fullscreen(WebKitWebView*, gpointer) { return TRUE; }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        try {
            auto* self = static_cast<Impl*>(data);
            if (!self->process_ended) return;
            switch (reason) {
                case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: self->process_ended(WebProcessEnd::memory_limit); break;
                case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: self->process_ended(WebProcessEnd::ended_by_shell); break;
                case WEBKIT_WEB_PROCESS_CRASHED:
                default: self->process_ended(WebProcessEnd::crashed); break;
            }
        } catch (...) {
        }
    }

    // No pointer lock; other requests go to the engine's default, which refuses them.
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        // Pointer lock needs a refusal of its own because the engine's default would grant it.
        // FALSE passes the other kinds on to that default.
        if (!WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return FALSE;
        webkit_permission_request_deny(request);
        return TRUE;
    }

    static gboolean on_user_input(GtkWidget* widget, GdkEvent* event, gpointer data) {
        static_cast<Impl*>(data)->print_limit.user_input(Clock::now());
        // Before the view takes the key: what it types is checked already.
        if (event->type == GDK_KEY_PRESS) start_spell_checking(webkit_web_view_get_context(WEBKIT_WEB_VIEW(widget)));
        return FALSE;
    }

    static gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer data) {
        try {
            // TRUE: handled, nothing is printed and no dialog shows.
            return static_cast<Impl*>(data)->print_limit.admit(Clock::now()) ? FALSE : TRUE;
        } catch (...) {
            // A check that fails counts as a refusal, so no print dialog shows.
            return TRUE;
        }
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // Any commit clears the flag, whoever started that load, so questions of the newly shown
        // page are put to the user again.
        if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->shell_load = false;
    }

    // Rebuilds the menu from the plan: WebKit's items are noted and classified, the menu is
    // emptied, and what the plan kept is appended in the plan's order.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) {
        try {
            std::vector<GObjectPtr<WebKitContextMenuItem>> items;
            std::vector<ContextMenuEntry> offered;
            for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
                auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
                // Emptying the menu drops its references, so the items are held here to keep a
                // spelling suggestion usable afterwards.
                items.emplace_back(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item)));
                // The last field is the item's position in `items`, counted before the push: the
                // third item gets 2, and items[2] finds it again after the plan has dropped or
                // reordered entries.
                offered.push_back(ContextMenuEntry{menu_entry_kind(item), {}, offered.size()});
            }
            const std::vector<ContextMenuEntry> kept = plan_context_menu(offered);
            // This also ends the list walked above, so that walk has to be over by now.
            webkit_context_menu_remove_all(menu);
            for (const ContextMenuEntry& entry : kept) {
                using Kind = ContextMenuEntry::Kind;
                if (entry.kind == Kind::separator) {
                    webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
                } else if (entry.kind == Kind::spelling_suggestion) {
                    // A suggestion goes back as WebKit's own item because the suggested word
                    // belongs to it; a fresh stock item would not know it.
                    webkit_context_menu_append(menu, items[entry.offered].get());
                } else {
                    webkit_context_menu_append(
                        menu, webkit_context_menu_item_new_from_stock_action_with_label(menu_action(entry.kind),
                                                                                         entry.label.c_str()));
                }
            }
            // TRUE suppresses the menu, so an empty plan shows nothing rather than an empty box.
            return kept.empty() ? TRUE : FALSE;
        } catch (...) {
            // The menu may be half rebuilt at this point, so it is not shown.
            return TRUE;
        }
    }

    // Decides whether the page's dialog is shown or answered on the spot. It returns TRUE on each
    // path, which keeps WebKit's own dialog from appearing.
    static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
        try {
            auto* self = static_cast<Impl*>(data);
            const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
            if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM && self->shell_load) {
                answer_unshown(dialog);
                return TRUE;
            }
            // A window that is not shown shows no dialog of its page either.
            GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
            // The limit is asked last: a dialog turned down because its window is hidden does not
            // reach the limit and cannot count towards it.
            if (!GTK_IS_WINDOW(toplevel) || !gtk_widget_get_visible(toplevel) ||
                !self->dialog_limit.admit(Clock::now())) {
                answer_unshown(dialog);
                return TRUE;
            }
            self->show_dialog(GTK_WINDOW(toplevel), dialog, type);
        } catch (...) {
            answer_unshown(dialog);
        }
        return TRUE;
    }

    // Builds the window and returns at once, without a nested main loop. The page's script stays
    // blocked until on_dialog_response or the destructor closes the WebKit dialog.
    void show_dialog(GtkWindow* parent, WebKitScriptDialog* dialog, WebKitScriptDialogType type) {
        const gchar* message = webkit_script_dialog_get_message(dialog);
        const bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;
        // The page's text goes in through "%s", so a percent sign in it is not read as a format.
        // The question about leaving uses fixed wording in place of the page's message.
        GtkWidget* window = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                   question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                                   GTK_BUTTONS_NONE, "%s",
                                                   type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM
                                                       ? "Покинуть эту страницу?"
                                                       : (message != nullptr ? message : ""));
        if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(window), "%s",
                                                     "Внесённые изменения могут не сохраниться.");
        }
        gtk_window_set_title(GTK_WINDOW(window), gtk_window_get_title(parent));
        switch (type) {
            case WEBKIT_SCRIPT_DIALOG_ALERT:
                gtk_dialog_add_button(GTK_DIALOG(window), "ОК", GTK_RESPONSE_OK);
                break;
            case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                gtk_dialog_add_button(GTK_DIALOG(window), "Остаться", GTK_RESPONSE_CANCEL);
                gtk_dialog_add_button(GTK_DIALOG(window), "Покинуть", GTK_RESPONSE_OK);
                break;
            // Confirm and prompt share these two buttons.
            default:
                gtk_dialog_add_button(GTK_DIALOG(window), "Отмена", GTK_RESPONSE_CANCEL);
                gtk_dialog_add_button(GTK_DIALOG(window), "ОК", GTK_RESPONSE_OK);
                break;
        }
        gtk_dialog_set_default_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
        // Holding a reference is how WebKit is told that the answer comes later; without it the
        // dialog would be over as soon as the signal handler returned.
        auto shown = std::make_unique<ShownDialog>(ShownDialog{this, webkit_script_dialog_ref(dialog), window, nullptr});
        if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
            shown->entry = gtk_entry_new();
            const gchar* initial = webkit_script_dialog_prompt_get_default_text(dialog);
            gtk_entry_set_text(GTK_ENTRY(shown->entry), initial != nullptr ? initial : "");
            // Enter in the field then acts like the OK button, which is the default response set
            // above.
            gtk_entry_set_activates_default(GTK_ENTRY(shown->entry), TRUE);
            gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(window))),
                              shown->entry);
            // Showing the window does not show a child added to it, so the field needs a call of
            // its own.
            gtk_widget_show(shown->entry);
        }
        // The pointer stays valid after the move below, which hands over ownership and leaves the
        // object where it is.
        g_signal_connect(window, "response", G_CALLBACK(on_dialog_response), shown.get());
        dialogs.push_back(std::move(shown));
        gtk_widget_show(window);
    }

    static void on_dialog_response(GtkDialog*, gint response, gpointer data) {
        auto* shown = static_cast<ShownDialog*>(data);
        Impl* self = shown->owner;
        const bool ok = response == GTK_RESPONSE_OK;
        switch (webkit_script_dialog_get_dialog_type(shown->dialog)) {
            case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                webkit_script_dialog_confirm_set_confirmed(shown->dialog, ok ? TRUE : FALSE);
                break;
            case WEBKIT_SCRIPT_DIALOG_PROMPT:
                if (ok && shown->entry != nullptr)
                    webkit_script_dialog_prompt_set_text(shown->dialog, gtk_entry_get_text(GTK_ENTRY(shown->entry)));
                break;
            default: break;
        }
        close_dialog(*shown);
        self->dialog_limit.answered(Clock::now());
        std::erase_if(self->dialogs, [shown](const auto& d) { return d.get() == shown; });
    }

    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        try {
            auto* self = static_cast<Impl*>(data);
            const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
            // Responses: WebKit's own handling.
            if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !new_window) return FALSE;
            const auto kind = new_window ? NavigationRequestKind::new_window : NavigationRequestKind::navigation;
            const NavigationRequest request = navigation_request(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            switch (choose_view_action(kind, request, self->navigation)) {
                case ViewAction::proceed:
                    webkit_policy_decision_use(decision);
                    break;
                case ViewAction::cancel:
                    webkit_policy_decision_ignore(decision);
                    break;
                case ViewAction::load_in_place: {
                    webkit_policy_decision_ignore(decision);
                    auto* load = new DeferredLoad{GObjectPtr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref(view))), request.url};
                    g_idle_add_full(G_PRIORITY_DEFAULT, run_deferred_load, load, free_deferred_load);
                    break;
                }
            }
        } catch (...) {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    // Never a second web view: new windows are loaded in place or refused.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
};

EngineView::EngineView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EngineView::~EngineView() {
    if (impl_ && impl_->view) {
        // A container may still hold a reference to the view, which then outlives the Impl; a
        // signal arriving after that would use freed memory.
        g_signal_handlers_disconnect_by_data(impl_->view.get(), impl_.get());
        // The bridge goes first: it may still refer to the view.
        impl_->page_bridge.reset();
    }
}

// The pointer is borrowed: the view keeps its own reference and the caller must not release this
// one.
GtkWidget* EngineView::widget() const noexcept { return GTK_WIDGET(impl_->view.get()); }

void EngineView::load(const std::string& url) {
    Impl* impl = impl_.get();
    impl->confinement->load_when_confined(url, [impl](const std::string& confined) {
        impl->shell_load = true;
        webkit_web_view_load_uri(impl->view.get(), confined.c_str());
    });
}

// Unlike load, this does not set shell_load, so a reload by itself does not silence the page's
// question about leaving.
void EngineView::reload() { webkit_web_view_reload(impl_->view.get()); }

void EngineView::zoom(int direction) {
    WebKitWebView* view = impl_->view.get();
    // Zero goes back to 100 %; other directions step from the view's present level, so repeated
    // calls build on one another.
    const double level = direction == 0 ? 1.0 : next_zoom_level(webkit_web_view_get_zoom_level(view), direction);
    webkit_web_view_set_zoom_level(view, level);
}

void EngineView::go_back() { step_history(impl_->view.get(), true); }

void EngineView::go_forward() { step_history(impl_->view.get(), false); }

// ----------------------------------------------------------------- WebEngine

WebEngine::~WebEngine() = default;

Result<std::unique_ptr<WebEngine>> WebEngine::create(const std::filesystem::path& data_dir, ContentSource content) {
    // The engine's own entries (it makes a "storage" of its own among them)
    // stay out of the server's "storage"; only the cookie file sits in the
    // data directory itself.
    const std::filesystem::path web_dir = data_dir / "web-view";
    const std::string dir = web_dir.string();
    // Stored website data is bounded per origin and in all; the engine
    // refuses to store past either.
    const std::uint64_t capacity = volume_capacity(web_dir);
    WebKitWebsiteDataManager* data_manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
        WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", dir.c_str(), "base-cache-directory", dir.c_str(),
        "origin-storage-ratio", storage_ratio(origin_storage_bound, capacity), "total-storage-ratio",
        storage_ratio(total_storage_bound, capacity), nullptr));
    if (data_manager == nullptr) {
        return Result<std::unique_ptr<WebEngine>>::fail("cannot create the web view's data manager");
    }
    // All of the window's traffic goes to the local server directly, whatever
    // proxy the environment names.
    webkit_website_data_manager_set_network_proxy_settings(data_manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                           nullptr);
    std::unique_ptr<WebEngine> engine(new WebEngine);
    engine->data_manager_ = adopt(data_manager);
    engine->context_ = bounded_context(data_manager);
    engine->content_ = std::move(content);
    WebKitWebContext* context = engine->context_.get();
    engine->confinement_ = std::make_unique<PageConfinement>(
        data_manager, web_dir, web_dir / "content-filters",
        std::vector<std::string>{engine->content_.scheme, bridge::request_scheme});

    // Decided before the first web process starts; without a working
    // sandbox, or with a display the sandboxed web process could not open,
    // no page would load, so it stays off then.
    if (const auto unavailable = sandbox_unavailable_for_display()) {
        nimbel::write_stderr_line("the web process sandbox is off: " + *unavailable + "\n");
    } else {
        webkit_web_context_set_sandbox_enabled(context, TRUE);
        engine->sandboxed_ = true;
    }

    g_signal_connect(context, "download-started", G_CALLBACK(refuse_download), nullptr);

    // The spelling library keeps its word lists with the engine's other
    // data, not in the user's configuration directory (unless the user chose
    // a place for them). Spell checking itself starts with the first key
    // (start_spell_checking).
    const std::string spelling_dir = (web_dir / "spelling").string();
    g_setenv("ENCHANT_CONFIG_DIR", spelling_dir.c_str(), FALSE);

    const std::string cookie_file = (data_dir / "cookies").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager),
                                                 cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);

    const std::string& scheme = engine->content_.scheme;
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer_content_scheme, &engine->content_, nullptr);
    // A secure context like https, so pages of the shell's own content keep
    // the features browsers reserve for secure origins.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme.c_str());
    // Before the first view: a view takes the context's schemes when it is made.
    bridge::register_request_scheme(context);
    return Result<std::unique_ptr<WebEngine>>::ok(std::move(engine));
}

std::unique_ptr<EngineView> WebEngine::create_view(WebViewOptions options) {
    auto impl = std::make_unique<EngineView::Impl>();
    impl->view = retain_sink(WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_.get())));
    impl->navigation = std::move(options.navigation);
    impl->process_ended = std::move(options.process_ended);
    impl->confinement = std::make_unique<ViewConfinement>(*confinement_, impl->view.get());

    g_signal_connect(impl->view.get(), "decide-policy", G_CALLBACK(EngineView::Impl::on_decide_policy), impl.get());
    g_signal_connect(impl->view.get(), "create", G_CALLBACK(EngineView::Impl::on_create), impl.get());

    // What a page may do to the window and the user (see page_prompt_limits.h).
    WebKitSettings* settings = webkit_web_view_get_settings(impl->view.get());
    webkit_settings_set_enable_fullscreen(settings, FALSE);
    turn_off_unwanted_features(settings);
    WebKitWebView* view = impl->view.get();
    EngineView::Impl* data = impl.get();
    g_signal_connect(view, "enter-fullscreen", G_CALLBACK(EngineView::Impl::on_enter_fullscreen), data);
    g_signal_connect(view, "permission-request", G_CALLBACK(EngineView::Impl::on_permission_request), data);
    g_signal_connect(view, "button-release-event", G_CALLBACK(EngineView::Impl::on_user_input), data);
    g_signal_connect(view, "key-press-event", G_CALLBACK(EngineView::Impl::on_user_input), data);
    g_signal_connect(view, "print", G_CALLBACK(EngineView::Impl::on_print), data);
    g_signal_connect(view, "script-dialog", G_CALLBACK(EngineView::Impl::on_script_dialog), data);
    g_signal_connect(view, "load-changed", G_CALLBACK(EngineView::Impl::on_load_changed), data);
    g_signal_connect(view, "context-menu", G_CALLBACK(EngineView::Impl::on_context_menu), data);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(EngineView::Impl::on_web_process_terminated), data);

    impl->page_bridge = bridge::attach(impl->view.get(), std::move(options.bridge));
    return std::unique_ptr<EngineView>(new EngineView(std::move(impl)));
}

}  // namespace nimbel::platform::gtk
