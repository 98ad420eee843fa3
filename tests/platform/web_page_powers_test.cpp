// What a page in the shell's window can do to the window and the user, with
// real clicks and key presses (xdotool) on a private X display: fullscreen,
// pointer lock, the leave-page question, printing, script dialogs, the
// context menu and the window's keys; and the shell's own pages.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "config/shell_config.h"
#include "src/main/own_pages.h"
#include "src/main/system_path_resolver.h"
#include "src/main/web_content.h"
#include "src/platform/application.h"
#include "src/platform/gtk/gtk_toolkit.h"
#include "tests/platform/shell_application_start.h"
#include "src/platform/gtk/web_window.h"
#include "tests/platform/gtk_test_support.h"
#include "tests/platform/page_evaluation.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

namespace nimbel::platform::gtk {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;

// Registered while static objects are initialized, before the tests run, so the environment's
// set-up comes ahead of the first test. GoogleTest owns the object from here on.
const auto* const desktop = ::testing::AddGlobalTestEnvironment(new test::DesktopEnvironment);

// The title doubles as the page's signal to the test, which waits on it. The zero margin makes
// page coordinates start at the corner of the view, so click positions can be read off the styles.
// Both strings go in unescaped.
std::string page(const std::string& title, const std::string& body = {}) {
    return "<!doctype html><html><head><meta charset=utf-8><title>" + title + "</title></head><body style=margin:0>" +
           body + "</body></html>";
}

// A button over the whole window; `onclick` runs when it is clicked.
std::string click_page(const std::string& title, const std::string& onclick, const std::string& more = {}) {
    // The script sits inside a double-quoted attribute, so it has to use single quotes for its own
    // strings. Whatever is in `more` follows the button.
    return page(title, "<button id=b style=\"position:fixed;left:0;top:0;width:100vw;height:100vh\" onclick=\"" +
                           onclick + "\">b</button>" + more);
}

class WebPagePowersTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::desktop_session();
        static char program[] = "web_page_powers_test";
        char* argv[] = {program, nullptr};
        auto built =
            create_shell_application(1, argv, paths_, {shell::embedded_content(), shell::program_grant_check(), {}});
        ASSERT_TRUE(built) << built.error();
        runnable_ = std::move(built).value();
        app_ = runnable_.get();
    }

    void TearDown() override {
        // The window's reference goes first, while the application that created it still exists.
        window_.reset();
        runnable_.reset();
    }

    // Handles the pending events, then tests the condition, so the condition is tried at least
    // once even with a zero limit. The deadline is looked at between rounds, and a slow condition
    // can overrun it. Conditions may themselves pump, as those that call evaluate do.
    bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            // FALSE means do not block: the inner loop ends as soon as nothing is pending, which
            // leaves the deadline in charge of the waiting.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            if (condition()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    // The window "main" on `url`, shown and with its page's title.
    void open(const std::string& url, const std::string& title, NavigationHandler navigation = {},
              const std::string& label = "main") {
        WindowSettings s;
        s.label = label;
        s.url = url;
        s.title = std::string(config::display_name);
        s.width = 800;
        s.height = 600;
        s.navigation = std::move(navigation);
        auto created = app_->create_window(std::move(s));
        ASSERT_TRUE(created) << created.error();
        // The application hands back a more general window type; the cast reaches the GTK one,
        // whose native window and view the helpers need.
        window_ = std::dynamic_pointer_cast<WebWindow>(created.value());
        ASSERT_TRUE(window_);
        // Being shown is not enough for real input: the X window must exist and be viewable before
        // its id can be read and clicks can land in it.
        ASSERT_TRUE(pump_until([&] {
            GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_->native_window()));
            return w != nullptr && gdk_window_is_viewable(w);
        })) << "window never mapped";
        ASSERT_TRUE(wait_for_title(title));
    }

    WebKitWebView* view() { return WEBKIT_WEB_VIEW(window_->view()->widget()); }

    std::optional<std::string> evaluate(const std::string& script, std::chrono::milliseconds limit = 30s) {
        auto answer = std::make_shared<std::optional<std::optional<std::string>>>();
        evaluate_in_page(view(), script, [answer](std::optional<std::string> r) { *answer = std::move(r); });
        if (!pump_until([&] { return answer->has_value(); }, limit)) return std::nullopt;
        return **answer;
    }

    bool wait_for_title(const std::string& title, std::chrono::milliseconds limit = 60s) {
        // WebKit gives a null title while the page has none, and building a comparison on null
        // would be invalid; hence the check first.
        return pump_until([&] { return webkit_web_view_get_title(view()) != nullptr &&
                                       title == webkit_web_view_get_title(view()); },
                          limit);
    }

    std::string xid() {
        // The decimal X window id, in the form xdotool accepts. It exists once the window is
        // realized, which open waits for.
        return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window_->native_window()))));
    }

    // A real click (button 1 or 3) at x, y of the window, through XTEST.
    void click(int x, int y, int button = 1) {
        // The move and the click share one command, with positions counted from the window's top
        // left corner. xdotool sends to the X server, so the click reaches the page during the
        // next pumping and not before this returns.
        const std::string command = "xdotool mousemove --window " + xid() + " " + std::to_string(x) + " " +
                                    std::to_string(y) + " click " + std::to_string(button);
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // Real key presses into the focused window, through XTEST.
    void keys(const std::string& names) {
        // XTEST keys go to whichever window has the focus, so the focus is moved here first.
        gtk_window_present(window_->native_window());
        const std::string focus = "xdotool windowfocus --sync " + xid();
        ASSERT_EQ(std::system(focus.c_str()), 0);
        // The X server may already have moved the focus while GTK has yet to read the event.
        // Waiting for GTK's own view of it keeps the first key from arriving too early.
        ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(window_->native_window()) != FALSE; }, 30s))
            << "the window never got the keyboard";
        // Modifiers held down at that moment are lifted for the press, so that "F5" does not
        // arrive as some other combination.
        const std::string command = "xdotool key --clearmodifiers " + names;
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // The shell's dialogs now shown.
    static std::vector<GtkWidget*> dialogs() {
        std::vector<GtkWidget*> out;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it != nullptr; it = it->next) {
            // Hidden dialogs are skipped, so an empty result means that no question is on screen.
            if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
                out.push_back(GTK_WIDGET(it->data));
        }
        // The list belongs to the caller but the widgets in it do not, so just the list is freed.
        g_list_free(toplevels);
        return out;
    }

    static std::string dialog_text(GtkWidget* dialog) {
        gchar* text = nullptr;
        // Reading a string property yields a fresh copy, which has to be released with g_free
        // after it is taken over.
        g_object_get(dialog, "text", &text, nullptr);
        std::string out = text != nullptr ? text : "";
        g_free(text);
        return out;
    }

    // The context menu now popped up: its visible entries' labels, with
    // the entries themselves.
    static std::vector<std::pair<std::string, GtkWidget*>> popped_menu() {
        std::vector<std::pair<std::string, GtkWidget*>> out;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it != nullptr; it = it->next) {
            GtkWidget* top = GTK_WIDGET(it->data);
            if (!gtk_widget_get_visible(top) || !GTK_IS_BIN(top)) continue;
            // GTK shows a menu inside a toplevel window of its own, so an open menu is found as
            // the child of a visible toplevel.
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(top));
            if (child == nullptr || !GTK_IS_MENU(child)) continue;
            GList* items = gtk_container_get_children(GTK_CONTAINER(child));
            for (GList* i = items; i != nullptr; i = i->next) {
                GtkWidget* item = GTK_WIDGET(i->data);
                if (!gtk_widget_get_visible(item)) continue;
                if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
                    // Separators are recorded as a dash, so an expected list of labels also checks
                    // how the entries are grouped.
                    out.emplace_back("—", item);
                    continue;
                }
                const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
                out.emplace_back(label != nullptr ? label : "", item);
            }
            g_list_free(items);
        }
        g_list_free(toplevels);
        return out;
    }

    static std::vector<std::string> labels(const std::vector<std::pair<std::string, GtkWidget*>>& menu) {
        std::vector<std::string> out;
        for (const auto& [label, item] : menu) out.push_back(label);
        return out;
    }

    // Right-clicks at x, y and waits for the menu; its labels.
    std::vector<std::pair<std::string, GtkWidget*>> context_menu_at(int x, int y) {
        click(x, y, 3);
        std::vector<std::pair<std::string, GtkWidget*>> menu;
        // The menu opens some time after the click, so the lookup repeats until it has entries. If
        // none appears within the limit the result is empty, and the caller's own check reports
        // it.
        pump_until([&] {
            menu = popped_menu();
            return !menu.empty();
        }, 30s);
        return menu;
    }

    // Chooses the entry labelled `label` of the menu now shown, as a click does.
    void choose(const std::vector<std::pair<std::string, GtkWidget*>>& menu, const std::string& label) {
        for (const auto& [text, item] : menu) {
            if (text != label) continue;
            GtkWidget* shell = gtk_widget_get_parent(item);
            // The item is activated through its parent menu, and TRUE makes the menu close
            // afterwards.
            gtk_menu_shell_activate_item(GTK_MENU_SHELL(shell), item, TRUE);
            // Waiting until the menu is gone keeps the next context_menu_at from picking up this
            // one.
            pump_until([] { return popped_menu().empty(); }, 10s);
            return;
        }
        ADD_FAILURE() << "no entry " << label;
    }

    void dismiss_menu() {
        const std::string command = "xdotool key Escape";
        // The result is dropped on purpose of the loop that calls this: what counts is that the
        // menu disappears, which the next step waits for.
        [[maybe_unused]] const int status = std::system(command.c_str());
        pump_until([] { return popped_menu().empty(); }, 10s);
    }

    static std::optional<std::string> clipboard_text() {
        // This call runs the main loop while it waits for the clipboard's owner to answer. It
        // returns null when the clipboard holds no text, and otherwise a copy that must be freed.
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (text == nullptr) return std::nullopt;
        std::string out = text;
        g_free(text);
        return out;
    }

    const shell::SystemPathResolver paths_{config::build_configuration().shell.identifier,
                                           config::build_configuration().shell.product_name};
    // Owns the application; app_ is the same object seen without ownership.
    std::unique_ptr<ShellApplication> runnable_;
    ShellApplication* app_ = nullptr;
    std::shared_ptr<WebWindow> window_;
};

// A click counts as the user's consent in a browser, so this is the strongest position a page can
// ask from. Both requests must still be turned down.
TEST_F(WebPagePowersTest, AClickGivesThePageNeitherFullscreenNorThePointer) {
    HttpTestServer server;
    // The promise may be rejected or the call itself may throw; both end in the title "refused",
    // while a grant would end in "full".
    server.add_page("/", {click_page("start",
        "try { document.documentElement.requestFullscreen().then(() => { document.title = 'full'; },"
        " () => { document.title = 'refused'; }); } catch (e) { document.title = 'refused'; }")});
    // Pointer lock answers through document events, so the listeners are added before the request
    // is made.
    server.add_page("/lock", {click_page("lock",
        "document.addEventListener('pointerlockerror', () => { document.title = 'no lock'; });"
        "document.addEventListener('pointerlockchange', () => { document.title = 'locked'; });"
        "document.body.requestPointerLock();")});
    open(server.url("/"), "start");
    click(400, 300);
    ASSERT_TRUE(wait_for_title("refused")) << webkit_web_view_get_title(view());
    EXPECT_EQ(evaluate("String(document.fullscreenElement)"), "null");
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_->native_window()));
    // The page's own account could differ from what the window did, so the window state is checked
    // separately.
    EXPECT_EQ(gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN, 0);

    ASSERT_TRUE(window_->load_url(server.url("/lock")));
    ASSERT_TRUE(wait_for_title("lock"));
    click(400, 300);
    ASSERT_TRUE(wait_for_title("no lock")) << webkit_web_view_get_title(view());
    EXPECT_EQ(evaluate("String(document.pointerLockElement)"), "null");
}

// Both halves use the same page, which objects to being left. What differs is who starts the
// navigation: the user's key has to bring up the question, and load_url has to pass without one.
TEST_F(WebPagePowersTest, TheShellsOwnLoadsDoNotAskThePageButTheUsersReloadDoes) {
    HttpTestServer server;
    // Cancelling the event and setting returnValue are the two ways a page can ask to be kept. The
    // text 'stay' is not what the dialog shows.
    const std::string holding = "<script>addEventListener('beforeunload', e => { e.preventDefault();"
                                " e.returnValue = 'stay'; });</script>";
    server.add_page("/", {click_page("holding", "document.title = 'touched';", holding)});
    server.add_page("/next", {page("next")});
    open(server.url("/"), "holding");
    // The page has had the user's click, as browsers require before they ask.
    click(400, 300);
    ASSERT_TRUE(wait_for_title("touched"));

    // The user's reload asks, in the shell's own dialog; staying keeps the page.
    keys("F5");
    std::vector<GtkWidget*> shown;
    // The condition also stores the list, so the dialog it found can be used below.
    ASSERT_TRUE(pump_until([&] { return !(shown = dialogs()).empty(); }, 30s)) << "the reload did not ask";
    EXPECT_EQ(dialog_text(shown.front()), "Покинуть эту страницу?");
    // Cancel stands for staying on the page.
    gtk_dialog_response(GTK_DIALOG(shown.front()), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([] { return dialogs().empty(); }, 10s));
    // The click set this title. A reload would have brought back "holding", so "touched" proves
    // that the same document is still there.
    EXPECT_EQ(evaluate("document.title"), "touched");

    // The shell's own load goes ahead without a question.
    ASSERT_TRUE(window_->load_url(server.url("/next")));
    EXPECT_TRUE(wait_for_title("next", 30s)) << "the page held up the shell's load";
    EXPECT_TRUE(dialogs().empty());
}

// The page prints once while loading and once per click, and further calls come from evaluate. The
// expected total of one shows that the click pays for a single print.
TEST_F(WebPagePowersTest, APagePrintsOnlyWhenTheUserJustClicked) {
    HttpTestServer server;
    server.add_page("/", {page("blank")});
    // The title changes in a timer, after the script that called print() has finished, so waiting
    // for "printed" means that the unasked attempt is over.
    server.add_page("/print", {click_page("print", "print(); document.title = 'clicked';",
                                          "<script>print(); setTimeout(() => { document.title = 'printed'; }, 0);</script>")});
    int printing = 0;
    // After the window's own handler: counts what would reach the print
    // dialog, and keeps the dialog from opening.
    auto count = +[](WebKitWebView*, WebKitPrintOperation*, gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return TRUE;
    };
    // A blank page comes first so that the counter is connected before the printing page loads.
    open(server.url("/"), "blank");
    // Handlers run in the order they were connected, and one that returns TRUE ends the signal. A
    // request stopped by an earlier handler is therefore not counted.
    g_signal_connect(view(), "print", G_CALLBACK(count), &printing);
    ASSERT_TRUE(window_->load_url(server.url("/print")));
    ASSERT_TRUE(wait_for_title("printed"));
    EXPECT_EQ(evaluate("print(); 'asked'"), "asked");
    EXPECT_EQ(printing, 0) << "printed without the user";
    click(400, 300);
    ASSERT_TRUE(wait_for_title("clicked"));
    EXPECT_TRUE(pump_until([&] { return printing == 1; }, 10s)) << printing;
    // No new click has happened, so both calls must come to nothing and leave the count at 1.
    EXPECT_EQ(evaluate("print(); print(); 'again'"), "again");
    EXPECT_EQ(printing, 1) << "one click, one print";
    // The counter is a local variable while the view lives on until TearDown, so the handler has
    // to go before this function returns.
    g_signal_handlers_disconnect_by_data(view(), &printing);
}

// An alert holds up the page's script until it is answered, so the dialogs come one at a time and
// the title changes after the 40 alerts and the confirm have been dealt with.
TEST_F(WebPagePowersTest, AnAlertLoopShowsAFewDialogsAndTheRestAreAnsweredUnshown) {
    HttpTestServer server;
    server.add_page("/", {click_page("loop",
        "for (let i = 0; i < 40; ++i) alert('message ' + i);"
        "document.title = confirm('sure?') ? 'confirmed' : 'looped';")});
    open(server.url("/"), "loop");
    click(400, 300);
    std::vector<std::string> seen;
    const bool done = pump_until([&] {
        // The condition does the user's part as well: it notes each dialog and accepts it, which
        // lets the page go on to the next message. The loop walks a copied list, so closing a
        // dialog does not disturb it.
        for (GtkWidget* dialog : dialogs()) {
            seen.push_back(dialog_text(dialog));
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        }
        const gchar* title = webkit_web_view_get_title(view());
        return title != nullptr && std::string(title) != "loop";
    }, 120s);
    ASSERT_TRUE(done) << "the loop never ended; dialogs seen: " << seen.size();
    // Three of the 40 alerts were shown. The confirm is absent from the list as well; had it been
    // shown, OK would have made the title "confirmed".
    EXPECT_EQ(seen, (std::vector<std::string>{"message 0", "message 1", "message 2"}));
    EXPECT_EQ(evaluate("document.title"), "looped") << "a confirm answered unshown says no";

    // A hidden window shows no dialog of its page.
    ASSERT_TRUE(window_->hide());
    // With nothing on screen to answer, the alert must return and the prompt must give null, which
    // is what cancelling gives a page.
    EXPECT_EQ(evaluate("alert('hidden'); prompt('password?') === null ? 'none' : 'typed'"), "none");
    EXPECT_TRUE(dialogs().empty());
}

// The counterpart to the loop above: a single prompt has to be shown, and the typed text has to
// reach the script.
TEST_F(WebPagePowersTest, AQuietPageGetsItsDialogsAndAPromptItsAnswer) {
    HttpTestServer server;
    server.add_page("/", {click_page("ask", "document.title = 'answer ' + prompt('name?', 'x');")});
    open(server.url("/"), "ask");
    click(400, 300);
    std::vector<GtkWidget*> shown;
    ASSERT_TRUE(pump_until([&] { return !(shown = dialogs()).empty(); }, 30s));
    EXPECT_EQ(dialog_text(shown.front()), "name?");
    // The text field of a prompt has no accessor of its own, so it is searched for among the
    // children of the dialog's message area.
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(shown.front()));
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    GtkWidget* entry = nullptr;
    for (GList* it = children; it != nullptr; it = it->next)
        if (GTK_IS_ENTRY(it->data)) entry = GTK_WIDGET(it->data);
    g_list_free(children);
    ASSERT_NE(entry, nullptr);
    // This replaces the default "x" offered by the page, so the final title shows that the typed
    // text was returned and not the default.
    gtk_entry_set_text(GTK_ENTRY(entry), "Ольга");
    gtk_dialog_response(GTK_DIALOG(shown.front()), GTK_RESPONSE_OK);
    EXPECT_TRUE(wait_for_title("answer Ольга"));
}

// The page: a link in the top left, a text field below it, and empty page
// to the right.
constexpr const char* menu_page_body =
    "<a id=link href=\"/dl-probe\" style=\"position:absolute;left:10px;top:10px;font-size:40px\">ссылка</a>"
    "<input id=field style=\"position:absolute;left:10px;top:120px;width:300px;height:40px;font-size:20px\">"
    "<p style=\"position:absolute;left:10px;top:220px;margin:0;font-size:20px\">Текст страницы</p>";

// Goes through the link, the empty page, the text field and selected text in turn, and checks both
// which entries appear and that choosing them has the effect the label promises.
TEST_F(WebPagePowersTest, TheContextMenuKeepsWhatWorksHereInRussian) {
    HttpTestServer server;
    server.add_page("/", {page("menu", menu_page_body)});
    open(server.url("/"), "menu");
    // The entries that may appear at all. It is used where the exact list is not fixed; the other
    // places compare complete lists.
    const std::set<std::string> kept{"Вырезать", "Копировать", "Вставить", "Выделить всё",
                                     "Копировать адрес ссылки", "Обновить", "—"};

    // A link: only copying its address.
    auto menu = context_menu_at(40, 35);
    EXPECT_EQ(labels(menu), std::vector<std::string>{"Копировать адрес ссылки"});
    choose(menu, "Копировать адрес ссылки");
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == server.url("/dl-probe"); }, 10s))
        << clipboard_text().value_or("(none)");

    // The page: reload.
    menu = context_menu_at(600, 400);
    EXPECT_EQ(labels(menu), std::vector<std::string>{"Обновить"});
    // A reloaded page has the same title, so the reload is recognised by a further request at the
    // server.
    const auto before = server.requested_paths().size();
    choose(menu, "Обновить");
    EXPECT_TRUE(pump_until([&] { return server.requested_paths().size() > before; }, 30s)) << "no reload";
    ASSERT_TRUE(wait_for_title("menu"));

    // A text field: paste, select all, copy, cut.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "вставка", -1);
    // The field covers 10 to 310 across and at least 120 to 160 down, so this point is inside it.
    menu = context_menu_at(100, 140);
    for (const auto& label : labels(menu)) EXPECT_TRUE(kept.count(label)) << label;
    EXPECT_NE(std::find(labels(menu).begin(), labels(menu).end(), "Вставить"), labels(menu).end());
    choose(menu, "Вставить");
    EXPECT_TRUE(pump_until([&] { return evaluate("field.value") == "вставка"; }, 10s));
    menu = context_menu_at(100, 140);
    choose(menu, "Выделить всё");
    // The pasted word has seven letters, so a selection of length 7 covers the whole field.
    EXPECT_TRUE(pump_until([&] { return evaluate("String(field.selectionEnd - field.selectionStart)") == "7"; }, 10s));
    // Other text is put on the clipboard first. Otherwise the earlier "вставка" would still be
    // there and the check would pass without a copy.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "другое", -1);
    menu = context_menu_at(100, 140);
    choose(menu, "Копировать");
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == "вставка"; }, 10s));
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "другое", -1);
    menu = context_menu_at(100, 140);
    // With text selected in the field the full editing menu is expected, so order and grouping are
    // compared exactly.
    EXPECT_EQ(labels(menu), (std::vector<std::string>{"Вырезать", "Копировать", "Вставить", "—", "Выделить всё"}));
    choose(menu, "Вырезать");
    // Cutting has two effects, an emptied field and a filled clipboard, and they are waited for
    // separately.
    EXPECT_TRUE(pump_until([&] { return evaluate("field.value") == ""; }, 10s));
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == "вставка"; }, 10s));

    // Selected page text: copy and select all.
    ASSERT_EQ(evaluate("field.blur(); getSelection().selectAllChildren(document.querySelector('p')); 'selected'"),
              "selected");
    ASSERT_EQ(evaluate("getSelection().toString()"), "Текст страницы");
    // The paragraph starts at 10, 220 in 20 pixel type, so the click falls on the selected text.
    menu = context_menu_at(60, 230);
    for (const auto& label : labels(menu)) EXPECT_TRUE(kept.count(label)) << label;
    choose(menu, "Копировать");
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == "Текст страницы"; }, 10s));

    // Checked last, so it covers the whole test, including the right click on the link and the
    // copying of its address.
    EXPECT_FALSE(server.was_requested("/dl-probe")) << "the menu fetched the link";
}

// Suggestions depend on the spelling checker and may not be in the first menu, so the test retries
// and does not expect one particular word.
TEST_F(WebPagePowersTest, ATextFieldOffersSpellingSuggestions) {
    HttpTestServer server;
    server.add_page("/", {page("spell", menu_page_body)});
    open(server.url("/"), "spell");
    click(100, 140);
    ASSERT_EQ(evaluate("field.focus(); 'focused'"), "focused");
    // The word is typed with real key presses, and the space after it marks it as finished.
    ASSERT_EQ(std::system("xdotool type --delay 30 'helo '"), 0);
    ASSERT_TRUE(pump_until([&] { return evaluate("field.value") == "helo "; }, 10s));
    // On the misspelt word: the suggestions first, then the editing entries.
    std::vector<std::pair<std::string, GtkWidget*>> menu;
    // A menu that starts with the cut entry has no suggestions ahead of it. It is dismissed before
    // the next try, so that the following right click opens a new one.
    ASSERT_TRUE(pump_until([&] {
        // Close to the field's left edge at 10, so the click hits the word and not the empty part
        // behind it.
        menu = context_menu_at(25, 140);
        if (!menu.empty() && menu.front().first != "Вырезать") return true;
        dismiss_menu();
        return false;
    }, 60s)) << "no suggestions";
    const std::string suggestion = menu.front().first;
    EXPECT_FALSE(suggestion.empty());
    const std::set<std::string> own{"Вырезать", "Копировать", "Вставить", "Выделить всё"};
    std::vector<std::string> after_suggestions;
    // Turns true at the first separator. Labels before it are the suggestions and go unchecked;
    // those after it must be the window's editing entries, with further separators left out.
    bool past = false;
    for (const auto& label : labels(menu)) {
        if (label == "—") past = true;
        else if (past) after_suggestions.push_back(label);
    }
    for (const auto& label : after_suggestions) EXPECT_TRUE(own.count(label)) << label;
    choose(menu, suggestion);
    // Just the misspelt word may be replaced: "helo " becomes the suggestion followed by the space
    // that was typed.
    EXPECT_TRUE(pump_until([&] { return evaluate("field.value") == suggestion + " "; }, 10s))
        << evaluate("field.value").value_or("?") << " vs " << suggestion;
}

// Reloads are counted at the server, zoom is read from the view, and steps through the history are
// seen in the title. The order matters: the zoom part ends at 1.0, which the last check builds on.
TEST_F(WebPagePowersTest, TheWindowsKeysReloadZoomAndStepThroughTheServersHistory) {
    HttpTestServer server;
    server.add_page("/", {page("first", "<a href=\"/second\" style=\"font-size:60px\">next</a>")});
    server.add_page("/second", {page("second")});
    open(server.url("/"), "first");
    // Counts the requests for one path, so loads of other paths do not blur the result.
    auto count = [&](const std::string& path) {
        const auto paths = server.requested_paths();
        return std::count(paths.begin(), paths.end(), path);
    };
    const auto first_loads = count("/");
    for (const char* key : {"F5", "ctrl+r"}) {
        // Taken before the key is pressed, because the title stays "first" through a reload and
        // cannot show that one took place.
        const auto before = count("/");
        keys(key);
        EXPECT_TRUE(pump_until([&] { return count("/") > before; }, 30s)) << key;
        ASSERT_TRUE(wait_for_title("first"));
    }
    // Two keys, two loads: neither key may reload the page twice.
    EXPECT_EQ(count("/"), first_loads + 2);

    struct Zoom {
        const char* key;
        double level;
    };
    // The levels follow a ladder of fixed steps and not a constant factor. From 1.0 they go up to
    // 1.1 and 1.25, back down through 1.1 and 1.0 to 0.9, and Ctrl+0 returns to 1.0. Each row
    // depends on the level the row before it left.
    for (const Zoom& z : {Zoom{"ctrl+plus", 1.1}, Zoom{"ctrl+equal", 1.25}, Zoom{"ctrl+minus", 1.1},
                          Zoom{"ctrl+minus", 1.0}, Zoom{"ctrl+minus", 0.9}, Zoom{"ctrl+0", 1.0}}) {
        keys(z.key);
        // Levels are floating-point numbers, so they are compared with a small tolerance.
        EXPECT_TRUE(pump_until([&] { return std::abs(webkit_web_view_get_zoom_level(view()) - z.level) < 0.001; },
                               10s))
            << z.key << ": " << webkit_web_view_get_zoom_level(view());
    }

    // Follows the link by a real click, which gives the view a history entry to go back to.
    click(40, 30);
    ASSERT_TRUE(wait_for_title("second"));
    keys("alt+Left");
    EXPECT_TRUE(wait_for_title("first", 30s));
    keys("alt+Right");
    EXPECT_TRUE(wait_for_title("second", 30s));
    // The first page has nothing before it; another server's pages are not
    // gone back to.
    HttpTestServer other;
    other.add_page("/", {page("other")});
    ASSERT_TRUE(window_->load_url(other.url("/")));
    ASSERT_TRUE(wait_for_title("other"));
    // Nothing is supposed to happen here, so there is no result to wait for; the next key serves
    // as the marker.
    keys("alt+Left");
    // Keys are handled in order: once the zoom key after it has acted, a
    // step back would have begun.
    keys("ctrl+plus");
    ASSERT_TRUE(pump_until([&] { return std::abs(webkit_web_view_get_zoom_level(view()) - 1.1) < 0.001; }, 10s));
    // The address, the loading state and the title are checked together: a step back that had just
    // started could still show the old title.
    EXPECT_EQ(webkit_web_view_get_uri(view()), other.url("/"));
    EXPECT_FALSE(webkit_web_view_is_loading(view()));
    EXPECT_EQ(evaluate("document.title"), "other");
}

// xdotool's side buttons and wheel notches are real X button presses:
// 8 back, 9 forward, 4 a notch up, 5 a notch down.
TEST_F(WebPagePowersTest, TheMousesSideButtonsStepThroughTheServersHistoryAndCtrlWheelZooms) {
    HttpTestServer server;
    // Tall pages, so that a plain turn of the wheel has something to scroll.
    const std::string tall = "<div style=\"height:5000px\"></div>";
    server.add_page("/", {page("first", "<a href=\"/second\" style=\"font-size:60px\">next</a>" + tall)});
    server.add_page("/second", {page("second", tall + "<script>addEventListener('mousedown', e => {"
                                               " document.title = 'page saw button ' + e.button; });</script>")});
    open(server.url("/"), "first");
    click(40, 30);
    ASSERT_TRUE(wait_for_title("second"));
    click(400, 300, 8);
    EXPECT_TRUE(wait_for_title("first", 30s));
    click(400, 300, 9);
    EXPECT_TRUE(wait_for_title("second", 30s));

    auto zoom_is = [&](double level) {
        return pump_until([&] { return std::abs(webkit_web_view_get_zoom_level(view()) - level) < 0.001; }, 10s);
    };
    auto wheel = [&](const std::string& turns) {
        const std::string command = "xdotool mousemove --window " + xid() + " 400 300 " + turns;
        ASSERT_EQ(std::system(command.c_str()), 0);
    };
    // A notch is one step, in or out; the page does not scroll meanwhile.
    wheel("keydown ctrl click 4 keyup ctrl");
    EXPECT_TRUE(zoom_is(1.1)) << webkit_web_view_get_zoom_level(view());
    wheel("keydown ctrl click 4 keyup ctrl");
    EXPECT_TRUE(zoom_is(1.25)) << webkit_web_view_get_zoom_level(view());
    wheel("keydown ctrl click --repeat 3 5 keyup ctrl");
    EXPECT_TRUE(zoom_is(0.9)) << webkit_web_view_get_zoom_level(view());
    EXPECT_EQ(evaluate("String(scrollY)"), "0");
    keys("ctrl+0");
    EXPECT_TRUE(zoom_is(1.0));
    // Without Ctrl the wheel is the page's.
    wheel("click --repeat 3 5");
    EXPECT_TRUE(pump_until([&] { return evaluate("String(scrollY > 0)") == "true"; }, 10s));
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view()), 1.0);

    // Another server's pages are not gone back to, and the page never saw
    // the side buttons.
    HttpTestServer other;
    other.add_page("/", {page("other", "<script>addEventListener('mousedown', e => {"
                                       " document.title = 'page saw button ' + e.button; });</script>")});
    ASSERT_TRUE(window_->load_url(other.url("/")));
    ASSERT_TRUE(wait_for_title("other"));
    click(400, 300, 8);
    // Events are handled in order: once the zoom after it has acted, a step
    // back would have begun.
    wheel("keydown ctrl click 4 keyup ctrl");
    ASSERT_TRUE(zoom_is(1.1));
    EXPECT_EQ(webkit_web_view_get_uri(view()), other.url("/"));
    EXPECT_FALSE(webkit_web_view_is_loading(view()));
    EXPECT_EQ(evaluate("document.title"), "other");
}

// The find bar: Ctrl+F opens it with the keyboard in its entry, typing
// searches, Enter and Shift+Enter go to the next and the previous match
// (round the page), Escape closes it and gives the page the keyboard back.
TEST_F(WebPagePowersTest, CtrlFFindsInThePage) {
    HttpTestServer server;
    server.add_page("/", {page("find", "<p id=a>an apple</p><p id=b>Apple pie</p><p>pears</p><p id=c>apple</p>"
                                       "<script>let typed = ''; addEventListener('keydown', e => {"
                                       " if (e.key.length == 1) typed += e.key; });</script>")});
    open(server.url("/"), "find");

    // The bar and its parts, found in the window as a user sees them.
    GtkWidget* bar = nullptr;
    std::function<void(GtkWidget*)> look = [&](GtkWidget* widget) {
        if (g_strcmp0(gtk_widget_get_name(widget), "find-bar") == 0) bar = widget;
        if (GTK_IS_CONTAINER(widget)) gtk_container_foreach(GTK_CONTAINER(widget), [](GtkWidget* child, gpointer f) {
            (*static_cast<std::function<void(GtkWidget*)>*>(f))(child);
        }, &look);
    };
    look(GTK_WIDGET(window_->native_window()));
    ASSERT_NE(bar, nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(bar)) << "the bar waits for Ctrl+F";
    GtkWidget* entry = nullptr;
    GtkWidget* count = nullptr;
    GList* parts = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* it = parts; it != nullptr; it = it->next) {
        if (GTK_IS_ENTRY(it->data)) entry = GTK_WIDGET(it->data);
        if (GTK_IS_LABEL(it->data)) count = GTK_WIDGET(it->data);
    }
    g_list_free(parts);
    ASSERT_TRUE(entry != nullptr && count != nullptr);
    auto count_text = [&] { return std::string(gtk_label_get_text(GTK_LABEL(count))); };
    // The paragraph the page's selection (the match found) is in.
    auto selected = [&] {
        return evaluate("getSelection().rangeCount ? getSelection().anchorNode.parentElement.id + ':' +"
                        " getSelection().toString() : ''").value_or("?");
    };

    keys("ctrl+f");
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(bar) && gtk_widget_has_focus(entry); }, 30s));
    ASSERT_EQ(std::system("xdotool type --delay 40 apple"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "apple"; }, 10s));
    EXPECT_TRUE(pump_until([&] { return count_text() == "Совпадений: 3"; }, 30s)) << count_text();
    EXPECT_TRUE(pump_until([&] { return selected() == "a:apple"; }, 10s)) << selected();
    struct Step {
        const char* key;
        const char* selected;
    };
    for (const Step& step : {Step{"Return", "b:Apple"}, Step{"Return", "c:apple"}, Step{"Return", "a:apple"},
                             Step{"shift+Return", "c:apple"}, Step{"KP_Enter", "a:apple"}}) {
        ASSERT_EQ(std::system((std::string("xdotool key --clearmodifiers ") + step.key).c_str()), 0);
        EXPECT_TRUE(pump_until([&] { return selected() == step.selected; }, 10s)) << step.key << ": " << selected();
    }
    ASSERT_EQ(std::system("xdotool type --delay 40 x"), 0);
    EXPECT_TRUE(pump_until([&] { return count_text() == "Не найдено"; }, 30s)) << count_text();

    ASSERT_EQ(std::system("xdotool key Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(bar); }, 10s));
    EXPECT_TRUE(pump_until([&] { return gtk_widget_has_focus(window_->view()->widget()) != FALSE; }, 10s));
    // The page has the keyboard again: the first key typed reaches it.
    keys("k");
    EXPECT_TRUE(pump_until([&] { return evaluate("typed") == "k"; }, 10s)) << evaluate("typed").value_or("?");

    // Opened again, the bar searches for its text once more.
    keys("ctrl+f");
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(bar) && gtk_widget_has_focus(entry); }, 30s));
    EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(entry))), "applex");
    ASSERT_EQ(std::system("xdotool key End BackSpace"), 0);
    EXPECT_TRUE(pump_until([&] { return count_text() == "Совпадений: 3"; }, 30s)) << count_text();
}

TEST_F(WebPagePowersTest, CtrlQAsksToQuitAndCtrlWClosesAsTheCloseButton) {
    HttpTestServer server;
    server.add_page("/", {page("keys", "<input id=field>")});
    open(server.url("/"), "keys");
    std::vector<WindowEvent::Kind> events;
    window_->on_window_event([&](const WindowEvent& event, WindowEventResponse& response) {
        if (event.kind == WindowEvent::Kind::focus_changed || event.kind == WindowEvent::Kind::other) return;
        events.push_back(event.kind);
        response.prevent_close = true;
    });
    // Even from a text field, where the page sees the keys first otherwise.
    ASSERT_EQ(evaluate("field.focus(); 'focused'"), "focused");
    keys("ctrl+q");
    ASSERT_TRUE(pump_until([&] { return !events.empty(); }, 30s));
    EXPECT_EQ(events, std::vector<WindowEvent::Kind>{WindowEvent::Kind::quit_requested});
    keys("ctrl+w");
    ASSERT_TRUE(pump_until([&] { return events.size() == 2; }, 30s));
    EXPECT_EQ(events.back(), WindowEvent::Kind::close_requested);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window_->native_window()))) << "the handler kept the window";
    // Keys the window does not take stay the page's.
    keys("a");
    EXPECT_TRUE(pump_until([&] { return evaluate("field.value") == "a"; }, 10s));
    EXPECT_EQ(events.size(), 2u);
}

// With a Russian layout active the keys are the same physical keys: Ctrl
// and the key marked Q (Й) quits, Ctrl and R (К) reloads.
TEST_F(WebPagePowersTest, TheKeysWorkInARussianLayout) {
    HttpTestServer server;
    server.add_page("/", {page("russian")});
    open(server.url("/"), "russian");
    std::vector<WindowEvent::Kind> events;
    window_->on_window_event([&](const WindowEvent& event, WindowEventResponse&) {
        if (event.kind == WindowEvent::Kind::quit_requested) events.push_back(event.kind);
    });
    // The first layout listed is the active one, so key presses now give Russian letters; the US
    // layout stays available as the second.
    ASSERT_EQ(std::system("setxkbmap -layout ru,us"), 0);
    // The layout belongs to the whole X display and not to this window. A destructor puts it back
    // even when an assertion leaves the test early, so later tests get the US layout.
    struct Restore {
        ~Restore() { [[maybe_unused]] const int status = std::system("setxkbmap -layout us"); }
    } restore;
    // GTK reads the new keymap when the server says it changed.
    ASSERT_TRUE(pump_until([] {
        GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
        GdkKeymapKey* keys = nullptr;
        gint count = 0;
        // Looking up a key that produces Й succeeds once the new keymap is known. GTK allocates
        // the list of matches, which is freed straight away since just the yes or no matters.
        const bool found = gdk_keymap_get_entries_for_keyval(keymap, GDK_KEY_Cyrillic_shorti, &keys, &count) != FALSE;
        g_free(keys);
        return found;
    }, 30s)) << "the Russian layout never arrived";
    const auto paths = [&] { return server.requested_paths().size(); };
    const auto before = paths();
    // xdotool finds the physical key by the letter it now produces: К is on the key marked R.
    keys("ctrl+Cyrillic_ka");
    EXPECT_TRUE(pump_until([&] { return paths() > before; }, 30s)) << "Ctrl+К did not reload";
    keys("ctrl+Cyrillic_shorti");
    EXPECT_TRUE(pump_until([&] { return !events.empty(); }, 30s)) << "Ctrl+Й did not quit";
}

// The shell's own pages put the shell's words in as text, and the given-up
// page the server's last lines of standard error too.
TEST_F(WebPagePowersTest, TheOwnPagesShowWhatHappened) {
    const std::string what = "Сервер завершил работу с кодом 3. <b>не разметка</b>";
    for (const char* own : {shell::restarting_page, shell::gave_up_page}) {
        SCOPED_TRACE(own);
        open(shell::own_page_address(own, what), "ВЕЛН-ТОРИК", {}, own);
        EXPECT_TRUE(pump_until([&] { return evaluate("document.getElementById('what').textContent") == what; }, 30s));
        EXPECT_EQ(evaluate("String(document.querySelector('#what b'))"), "null");
        EXPECT_EQ(evaluate("String(!document.getElementById('lines') || document.getElementById('lines').hidden)"),
                  "true") << "no lines, no room for them";
        window_.reset();
    }

    const std::vector<std::string> lines = {
        "PHP Fatal error:  Uncaught <script>document.title = 'ran'</script> in /srv/app.php:12",
        "<img src=x onerror=\"document.title = 'ran'\">",
        "строка & \\x1b[31m; ещё одна",
    };
    open(shell::own_page_address(shell::gave_up_page, what, lines), "ВЕЛН-ТОРИК", {}, "stopped");
    std::string shown;
    for (const auto& line : lines) shown += (shown.empty() ? "" : "\n") + line;
    EXPECT_TRUE(pump_until([&] { return evaluate("document.getElementById('lines-text').textContent") == shown; }, 30s))
        << evaluate("document.getElementById('lines-text').textContent").value_or("?");
    EXPECT_EQ(evaluate("String(document.getElementById('lines').hidden)"), "false");
    EXPECT_EQ(evaluate("String(document.querySelectorAll('#lines script, #lines img, #lines b').length)"), "0");
    EXPECT_EQ(evaluate("document.getElementById('what').textContent"), what);
    EXPECT_EQ(evaluate("document.title"), "ВЕЛН-ТОРИК");
}

}  // namespace
}  // namespace nimbel::platform::gtk
