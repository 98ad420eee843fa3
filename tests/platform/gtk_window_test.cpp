// Windows and web views of the application layer on a private X display:
// what X sees of the windows, window events sent the way a window manager
// sends them, navigation decisions, the private content scheme and the web
// view's cookie store.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

#include "config/shell_config.h"
#include "src/main/system_path_resolver.h"
#include "src/main/web_content.h"
#include "src/platform/application.h"
#include "resources/embedded.h"
#include "src/platform/gtk/gtk_toolkit.h"
#include "tests/platform/page_evaluation.h"
#include "tests/platform/shell_application_start.h"
#include "src/platform/gtk/window_icon.h"
#include "src/platform/gtk/web_window.h"
#include "tests/platform/gtk_test_support.h"

// Xlib last: it defines macros (Status, Bool, None...) that clash with C++ names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

namespace nimbel::platform::gtk {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;

// Drives real windows and web views through the application object and checks them twice: through
// the windows' own methods and from outside, over a separate Xlib connection. The fixture builds
// an application for each test, installs the default icon and opens that connection. Tests then
// create windows and turn the GTK main loop by hand in the pump helpers, which is how loads, X
// events and script answers get through. What a page shows is read back by running scripts in it.
// Googletest takes ownership of the environment registered here and sets it up before the first
// test.
const auto* const desktop = ::testing::AddGlobalTestEnvironment(new test::DesktopEnvironment);

// Title and body go in unescaped, so the body may be markup. Tests recognise a loaded page by its
// title, so pages within one test need different titles.
std::string page(const std::string& title, const std::string& body = {}) {
    return "<!doctype html><html><head><meta charset=utf-8><title>" + title + "</title></head><body>" + body +
           "</body></html>";
}

class GtkWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::desktop_session();
        static char program[] = "gtk_window_test";
        char* argv[] = {program, nullptr};
        auto built =
            create_shell_application(1, argv, paths_, {shell::embedded_content(), shell::program_grant_check(), {}});
        ASSERT_TRUE(built) << built.error();
        runnable_ = std::move(built).value();
        app_ = runnable_.get();
        install_default_window_icon(resources::default_window_icon_png());
        x_ = XOpenDisplay(nullptr);
        ASSERT_NE(x_, nullptr);
    }

    // The application goes before the X connection, and the null check covers a SetUp that stopped
    // before opening it.
    void TearDown() override {
        runnable_.reset();
        if (x_ != nullptr) XCloseDisplay(x_);
    }

    // Runs the GTK loop until `condition` holds or `limit` passes.
    bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
        // The limit is checked only between calls of the condition. A condition that pumps the
        // loop itself can overrun it: wait_for_title allows 60 s, but an evaluate begun just
        // before that may wait another 30 s.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            // Handles everything that is ready without blocking, so the condition sees the state
            // after all pending events and not halfway through them.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            // Tested before the deadline, so the condition gets at least one try, and a success in
            // the last slice still counts.
            if (condition()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // Keeps the wait from spinning on a full core while GTK has nothing to do.
            std::this_thread::sleep_for(5ms);
        }
    }

    // The condition never holds, so the loop runs for the whole span. Use it to give something
    // unwanted the time to happen before checking that it did not.
    void pump_for(std::chrono::milliseconds span) {
        pump_until([] { return false; }, span);
    }

    // Returns null on failure, so callers must assert the result. The check here is an EXPECT
    // because ASSERT macros return without a value and do not compile in a function that returns
    // one.
    std::shared_ptr<WebWindow> make_window(WindowSettings settings) {
        auto created = app_->create_window(std::move(settings));
        EXPECT_TRUE(created) << (created ? "" : created.error());
        if (!created) return nullptr;
        return std::dynamic_pointer_cast<WebWindow>(created.value());
    }

    // Visibility and the navigation handler keep their defaults unless a test sets them. The size
    // tests repeat 1340 and 900 as literals, and the xdotool clicks at 300,300 must stay inside
    // the window, so change these together.
    static WindowSettings settings(const std::string& label, const std::string& url) {
        WindowSettings s;
        s.label = label;
        s.url = url;
        s.title = std::string(config::display_name);
        s.width = 1340;
        s.height = 900;
        return s;
    }

    // The page's answer to a script, waiting for it; nothing on failure.
    std::optional<std::string> evaluate(WebWindow& window, const std::string& script) {
        std::optional<std::optional<std::string>> answer;
        evaluate_in_page(WEBKIT_WEB_VIEW(window.view()->widget()), script,
                         [&](std::optional<std::string> r) { answer = std::move(r); });
        if (!pump_until([&] { return answer.has_value(); }, 30s)) return std::nullopt;
        return *answer;
    }

    // Runs a fresh script on each turn of the loop. An empty answer never equals a string, so a
    // script that fails while pages are being swapped only leads to another try.
    bool wait_for_title(WebWindow& window, const std::string& title) {
        return pump_until([&] { return evaluate(window, "document.title") == title; }, 60s);
    }

    // A GTK widget has no GdkWindow until it is realized; 0 stands for that case, and attributes()
    // turns it into an empty result.
    static ::Window xid(WebWindow& window) {
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window.native_window()));
        return gdk_window != nullptr ? gdk_x11_window_get_xid(gdk_window) : 0;
    }

    // Zero is sorted out first because asking X about an id that is no window raises a protocol
    // error. XSync makes the server finish this connection's earlier requests before the answer is
    // read.
    std::optional<XWindowAttributes> attributes(::Window id) {
        if (id == 0) return std::nullopt;
        XSync(x_, False);
        XWindowAttributes a{};
        if (XGetWindowAttributes(x_, id, &a) == 0) return std::nullopt;
        return a;
    }

    // IsViewable means that the window and all its ancestors are mapped. This is the X server's
    // view, independent of what is_visible() reports.
    bool viewable(WebWindow& window) {
        auto a = attributes(xid(window));
        return a && a->map_state == IsViewable;
    }

    // Answers in one of two ways, depending on the property's format: 8-bit data goes to text,
    // 32-bit data to the returned vector. A property that is not there gives an empty vector and
    // leaves text as it was.
    std::vector<unsigned long> property(::Window id, const char* name, Atom type, std::string* text = nullptr) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        // The length counts 32-bit units, so 1 << 24 allows 64 MiB; a 256 by 256 icon needs only
        // 65538 units. The False before the type leaves the property in place after reading.
        if (XGetWindowProperty(x_, id, XInternAtom(x_, name, False), 0, 1 << 24, False, type, &actual, &format,
                               &count, &after, &data) == Success &&
            data != nullptr) {
            if (format == 8 && text != nullptr) text->assign(reinterpret_cast<char*>(data), count);
            if (format == 32) {
                // Xlib hands out 32-bit items as an array of long, which is 64 bits wide on 64-bit
                // Linux. Reading them as 32-bit integers would mix real values with padding.
                auto* longs = reinterpret_cast<unsigned long*>(data);
                values.assign(longs, longs + count);
            }
            // Xlib allocated the buffer, and the values have been copied out by now.
            XFree(data);
        }
        return values;
    }

    // What a window manager sends when the user closes a window.
    void send_close_request(::Window id) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = id;
        event.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        // The close protocol is a WM_PROTOCOLS message whose first item names the request and
        // whose second is a timestamp.
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask X delivers the event to the client that created the window,
        // which here is GTK's connection.
        XSendEvent(x_, id, False, NoEventMask, &event);
        // Xlib buffers its output. Without the flush the event could stay in this connection's
        // buffer while the test pumps GTK's.
        XFlush(x_);
    }

    // X refuses focus for a window that is not viewable and raises an error, so callers wait for
    // viewable() first.
    void give_focus(::Window id) {
        XSetInputFocus(x_, id, RevertToParent, CurrentTime);
        XFlush(x_);
    }

    // Declared before runnable_, and so destroyed after it: the application is created with this
    // resolver.
    const shell::SystemPathResolver paths_{config::build_configuration().shell.identifier,
                                           config::build_configuration().shell.product_name};
    std::unique_ptr<ShellApplication> runnable_;
    ShellApplication* app_ = nullptr;
    Display* x_ = nullptr;
};

TEST_F(GtkWindowTest, WindowIsMappedWithItsTitleSizeAndTheDefaultIcon) {
    auto window = make_window(settings("main", "nimbel://localhost/index.html"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(pump_until([&] { return viewable(*window); })) << "window never mapped";
    const ::Window id = xid(*window);

    ASSERT_TRUE(pump_until([&] {
        auto a = attributes(id);
        return a && a->width == 1340 && a->height == 900;
    }, 10s)) << "size " << attributes(id)->width << "x" << attributes(id)->height;

    std::string title;
    property(id, "_NET_WM_NAME", XInternAtom(x_, "UTF8_STRING", False), &title);
    EXPECT_EQ(title, "ВЕЛН-ТОРИК");

    // _NET_WM_ICON: width, height and ARGB pixels, for each size in turn.
    const auto icon = property(id, "_NET_WM_ICON", XA_CARDINAL);
    ASSERT_GE(icon.size(), 2u) << "no icon on the window";
    std::vector<std::pair<unsigned long, unsigned long>> sizes;
    std::optional<unsigned long> largest_centre;
    for (std::size_t at = 0; at + 2 <= icon.size();) {
        const unsigned long w = icon[at];
        const unsigned long h = icon[at + 1];
        ASSERT_LE(at + 2 + w * h, icon.size());
        sizes.emplace_back(w, h);
        if (w == 256) largest_centre = icon[at + 2 + (h / 2) * w + w / 2];
        at += 2 + w * h;
    }
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::pair<unsigned long, unsigned long>(256, 256)), sizes.end());
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::pair<unsigned long, unsigned long>(32, 32)), sizes.end());
    // The default picture, scaled: its centre pixel is fully opaque.
    ASSERT_TRUE(largest_centre.has_value());
    EXPECT_EQ((*largest_centre >> 24) & 0xff, 0xffu);

    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window->native_window())));
    EXPECT_EQ(app_->get_window("main"), window);
    EXPECT_EQ(app_->get_window("other"), nullptr);
}

TEST_F(GtkWindowTest, HiddenWindowStaysUnmappedWhileItsPageLoads) {
    HttpTestServer server;
    server.add_page("/hidden", {page("hidden page")});
    std::vector<std::string> asked;
    auto s = settings("main", server.url("/hidden"));
    s.visible = false;
    s.navigation = [&](const NavigationRequest& request) {
        asked.push_back(request.url);
        return true;
    };
    auto window = make_window(std::move(s));
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_for_title(*window, "hidden page"));
    EXPECT_TRUE(server.was_requested("/hidden"));
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), server.url("/hidden"));

    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window->native_window())));
    EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(window->native_window())));
    EXPECT_FALSE(viewable(*window));

    ASSERT_TRUE(window->show());
    EXPECT_TRUE(pump_until([&] { return viewable(*window); }));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window->native_window())));
    ASSERT_TRUE(window->hide());
    EXPECT_TRUE(pump_until([&] { return !viewable(*window); }));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window->native_window())));
}

TEST_F(GtkWindowTest, CloseRequestReachesTheHandlerWhichMayKeepTheWindow) {
    auto window = make_window(settings("main", "about:blank"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(pump_until([&] { return viewable(*window); }));
    const ::Window id = xid(*window);

    int close_requests = 0;
    bool prevent = true;
    window->on_window_event([&](const WindowEvent& event, WindowEventResponse& response) {
        if (event.kind != WindowEvent::Kind::close_requested) return;
        ++close_requests;
        response.prevent_close = prevent;
    });

    send_close_request(id);
    ASSERT_TRUE(pump_until([&] { return close_requests == 1; }));
    pump_for(300ms);
    EXPECT_TRUE(viewable(*window));
    EXPECT_EQ(app_->get_window("main"), window);
    EXPECT_FALSE(app_->exit_requested());

    // Not prevented: the window goes away, and with the last window the
    // application asks to exit.
    prevent = false;
    send_close_request(id);
    ASSERT_TRUE(pump_until([&] { return app_->get_window("main") == nullptr; }));
    EXPECT_EQ(close_requests, 2);
    EXPECT_TRUE(app_->exit_requested());
    EXPECT_EQ(app_->exit_code(), 0);
    EXPECT_EQ(window->native_window(), nullptr);
    EXPECT_FALSE(window->show());
    EXPECT_FALSE(window->set_focus());
}

TEST_F(GtkWindowTest, FocusChangesReachTheHandler) {
    auto main = make_window(settings("main", "about:blank"));
    auto other = make_window(settings("other", "about:blank"));
    ASSERT_TRUE(main && other);
    ASSERT_TRUE(pump_until([&] { return viewable(*main) && viewable(*other); }));

    std::vector<bool> focus;
    // Registered after both windows are viewable, so focus changes handled before that are not
    // recorded.
    main->on_window_event([&](const WindowEvent& event, WindowEventResponse&) {
        if (event.kind == WindowEvent::Kind::focus_changed) focus.push_back(event.focused);
    });

    give_focus(xid(*main));
    ASSERT_TRUE(pump_until([&] { return !focus.empty(); })) << "no focus-in";
    EXPECT_TRUE(focus.back());

    give_focus(xid(*other));
    // back() is valid because the wait above saw at least one entry. The tests look at the latest
    // state and not at a count, so repeated events do no harm.
    ASSERT_TRUE(pump_until([&] { return !focus.back(); })) << "no focus-out";

    // The other window has the focus and the last entry is false, so a true at the end can only
    // come from a new focus-in.
    ASSERT_TRUE(main->set_focus());
    ASSERT_TRUE(pump_until([&] { return focus.back(); })) << "set_focus did not focus the window";
}

// GTK sizes a non-resizable window to its content's natural size, so switching resizable off and
// on again could lose the 1340 by 900 the window was given.
TEST_F(GtkWindowTest, TogglingResizableKeepsTheWindowSize) {
    auto window = make_window(settings("main", "about:blank"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(pump_until([&] { return viewable(*window); }));
    const ::Window id = xid(*window);
    ASSERT_TRUE(pump_until([&] { return attributes(id)->width == 1340; }, 10s));

    ASSERT_TRUE(window->set_resizable(false));
    ASSERT_TRUE(window->set_resizable(true));
    // A shrink would show within a moment; give it a generous one.
    const bool changed = pump_until([&] {
        // Here a true result is the failure, so a passing test waits the full 1.5 s. A window that
        // has vanished counts as changed too.
        auto a = attributes(id);
        return !a || a->width != 1340 || a->height != 900;
    }, 1500ms);
    auto a = attributes(id);
    EXPECT_FALSE(changed) << "now " << a->width << "x" << a->height;
    // Shows that the second call took effect, so the window is not left fixed at its size.
    EXPECT_TRUE(gtk_window_get_resizable(window->native_window()));
}

TEST_F(GtkWindowTest, NavigationHandlerDecidesEveryNavigation) {
    HttpTestServer server;
    server.add_page("/a", {page("A")});
    server.add_page("/b", {page("B", "<a id=l href=\"/d\" target=\"_blank\" "
                                     "style=\"display:block;width:100vw;height:100vh\">new window</a>")});
    server.add_page("/c", {page("C")});
    server.add_page("/d", {page("D")});

    std::vector<std::string> asked;
    auto s = settings("main", server.url("/a"));
    s.navigation = [&](const NavigationRequest& request) {
        const std::string& url = request.url;
        asked.push_back(url);
        return url.rfind("http://127.0.0.1:", 0) == 0 && url.find("/c") == std::string::npos;
    };
    auto window = make_window(std::move(s));
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_for_title(*window, "A"));
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), server.url("/a")) << "the first load must be asked too";

    evaluate(*window, "location.href = '/b'; 'ok'");
    ASSERT_TRUE(wait_for_title(*window, "B"));
    EXPECT_EQ(asked.back(), server.url("/b"));

    // Refused: the page stays and the address is never fetched.
    evaluate(*window, "location.href = '/c'; 'ok'");
    ASSERT_TRUE(pump_until([&] { return asked.back() == server.url("/c"); }));
    // The question alone does not show that the refusal held, so the loop runs on to let a wrongly
    // started load replace the page or reach the server.
    pump_for(700ms);
    EXPECT_EQ(evaluate(*window, "document.title"), "B");
    EXPECT_FALSE(server.was_requested("/c"));
    EXPECT_EQ(std::count(asked.begin(), asked.end(), server.url("/c")), 1) << "one request, one decision";

    // The same for another site (the engine may change processes for it).
    const std::string outside = "https://example.org/outside";
    evaluate(*window, "location.href = '" + outside + "'; 'ok'");
    ASSERT_TRUE(pump_until([&] { return asked.back() == outside; }));
    pump_for(700ms);
    EXPECT_EQ(evaluate(*window, "document.title"), "B");
    EXPECT_EQ(std::count(asked.begin(), asked.end(), outside), 1) << "one request, one decision";

    // A real click on a target="_blank" link: allowed, so it loads in the
    // same view and no second window appears.
    ASSERT_TRUE(pump_until([&] { return viewable(*window); }));
    // The coordinates are relative to the window, and the link fills the whole viewport, so the
    // click hits it without knowing the layout. The input comes through X, unlike a click made by
    // script.
    const std::string click = "xdotool mousemove --window " + std::to_string(xid(*window)) + " 300 300 click 1";
    // The loop does not turn while this runs. The click waits in GTK's queue and is handled by the
    // wait below.
    ASSERT_EQ(std::system(click.c_str()), 0);
    ASSERT_TRUE(wait_for_title(*window, "D"));
    EXPECT_EQ(asked.back(), server.url("/d"));
    GList* toplevels = gtk_window_list_toplevels();
    int windows = 0;
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        // The list also holds popup windows, which are not second windows in the sense of this
        // test.
        if (gtk_window_get_window_type(GTK_WINDOW(item->data)) == GTK_WINDOW_TOPLEVEL) ++windows;
    }
    // The caller owns the list but not the windows in it, so only the list is freed.
    g_list_free(toplevels);
    EXPECT_EQ(windows, 1);
}

TEST_F(GtkWindowTest, OnlyTheUsersClickOnALinkIsTheUsersNavigation) {
    HttpTestServer server;
    // The page's own script starts navigations by itself: a sub-frame and,
    // on a timer, the main frame. The next page has a link for the user,
    // whose click handler clicks another link itself and adds a frame; the
    // one after it a post-back form.
    server.add_page("/start", {page("start", "<iframe src=\"/frame\"></iframe>"
                                             "<script>setTimeout(() => { location.href = '/timer'; }, 100);</script>")});
    server.add_page("/frame", {page("frame")});
    server.add_page("/timer", {page("timer", "<a id=scripted href=\"/scripted\"></a>"
                                             "<a id=l href=\"/linked\" style=\"display:block;width:100vw;height:100vh\">go</a>"
                                             "<script>document.getElementById('l').addEventListener('click', () => {"
                                             "  document.getElementById('scripted').click();"
                                             "  const f = document.createElement('iframe');"
                                             "  f.src = '/framed';"
                                             "  document.body.appendChild(f);"
                                             "});</script>")});
    server.add_page("/linked", {page("linked", "<form method=post action=\"/posted\">"
                                               "<button id=b style=\"display:block;width:100vw;height:100vh\">go</button>"
                                               "</form>")});
    // And a link for the user's Enter key.
    server.add_page("/posted", {page("posted", "<a id=k href=\"/keyed\">keyed</a>"
                                               "<script>document.getElementById('k').focus();</script>")});
    server.add_page("/keyed", {page("keyed")});

    // Whole requests are kept, as their flags are compared in one go after the last page has
    // loaded.
    std::vector<NavigationRequest> asked;
    auto s = settings("main", server.url("/start"));
    s.navigation = [&](const NavigationRequest& request) {
        asked.push_back(request);
        // What the click handler starts goes nowhere, so that the user's own
        // navigation is the one that loads.
        return request.url != server.url("/scripted") && request.url != server.url("/framed");
    };
    auto window = make_window(std::move(s));
    ASSERT_TRUE(window);
    // No input has been sent up to here, so the navigations to /start, /frame and /timer must all
    // be marked as not the user's.
    ASSERT_TRUE(wait_for_title(*window, "timer"));
    ASSERT_TRUE(pump_until([&] { return viewable(*window); }));
    const std::string click = "xdotool mousemove --window " + std::to_string(xid(*window)) + " 300 300 click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    ASSERT_TRUE(wait_for_title(*window, "linked"));
    // The same command works again: the window is the same, and this page's button fills the
    // viewport just as the link did.
    ASSERT_EQ(std::system(click.c_str()), 0);
    ASSERT_TRUE(wait_for_title(*window, "posted"));
    // --sync waits until the window has the focus, so Return is not sent too early. The page's
    // script has put the focus on the link, which the key then activates.
    const std::string enter = "xdotool windowfocus --sync " + std::to_string(xid(*window)) + " key Return";
    ASSERT_EQ(std::system(enter.c_str()), 0);
    ASSERT_TRUE(wait_for_title(*window, "keyed"));

    // Gives the first request for a path, or null if the handler was never asked. The pointer
    // leads into asked, so it holds only while nothing is added; the loop below does not pump.
    auto find = [&](const std::string& path) -> const NavigationRequest* {
        for (const auto& request : asked) {
            if (request.url == server.url(path)) return &request;
        }
        return nullptr;
    };
    struct Expected {
        const char* path;
        bool user_started;
        bool has_body;
    } expected[] = {
        {"/start", false, false},     // the shell's own first load
        {"/frame", false, false},     // a sub-frame the page added
        {"/timer", false, false},     // the page's timer
        {"/scripted", false, false},  // a link the click handler clicked
        {"/framed", false, false},    // a sub-frame the click handler added
        {"/linked", true, false},     // the link the user clicked
        {"/posted", false, true},     // the user's click on a post form: no link
        {"/keyed", true, false},      // the link the user's Enter key activated
    };
    for (const auto& e : expected) {
        const NavigationRequest* request = find(e.path);
        // Fatal, because the next checks read through the pointer.
        ASSERT_NE(request, nullptr) << e.path;
        EXPECT_EQ(request->user_started, e.user_started) << e.path;
        EXPECT_EQ(request->has_body, e.has_body) << e.path;
    }
}

TEST_F(GtkWindowTest, PrivateSchemeServesTheAssetTable) {
    auto window = make_window(settings("main", "nimbel://localhost/index.html"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_for_title(*window, "ВЕЛН-ТОРИК"));
    // Cyrillic text compared exactly, so a page decoded with the wrong character set fails here as
    // well as in the check below.
    EXPECT_EQ(evaluate(*window, "document.body.innerText.trim()"), "Загрузка…");
    EXPECT_EQ(evaluate(*window, "document.characterSet"), "UTF-8");

    window->view()->load("nimbel://localhost/missing.js");
    ASSERT_TRUE(pump_until([&] {
        // The body can be null while one document replaces another. The empty string then does not
        // match and the wait goes on.
        return evaluate(*window, "document.body ? document.body.innerText : ''") == "asset not found: /missing.js";
    }, 60s));
}

TEST_F(GtkWindowTest, CookiesAreKeptInTheDataDirectoryAsText) {
    HttpTestServer server;
    // Max-Age makes the cookie persistent, here for one day. A cookie without an expiry belongs to
    // the session and would not be expected in the file.
    server.add_page("/login", {page("in"), "text/html; charset=utf-8",
                               {"Set-Cookie: nimbel_session=abc123; Max-Age=86400; Path=/"}});
    server.add_page("/again", {page("again")});
    auto window = make_window(settings("main", server.url("/login")));
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_for_title(*window, "in"));

    auto data_dir = app_->path().app_local_data_dir();
    ASSERT_TRUE(data_dir) << data_dir.error();
    const auto cookie_file = data_dir.value() / "cookies";
    // Polled because the file need not be written by the time the page has loaded. Name and value
    // are the last two columns, so the tab between them is part of the search.
    ASSERT_TRUE(test::wait_until(
        [&] { return test::read_file(cookie_file).find("nimbel_session\tabc123") != std::string::npos; }, 30s))
        << "cookie file: " << test::read_file(cookie_file);
    // Mozilla cookies.txt: domain, subdomains flag, path, secure, expiry, name, value.
    const std::string text = test::read_file(cookie_file);
    // Host only, path /, not limited to HTTPS. The search stops before the expiry, which differs
    // from run to run.
    EXPECT_NE(text.find("127.0.0.1\tFALSE\t/\tFALSE\t"), std::string::npos) << text;

    // And the view sends it back.
    window->view()->load(server.url("/again"));
    ASSERT_TRUE(wait_for_title(*window, "again"));
    const auto heads = server.request_heads();
    ASSERT_FALSE(heads.empty());
    EXPECT_NE(heads.back().find("nimbel_session=abc123"), std::string::npos) << heads.back();
}

TEST_F(GtkWindowTest, LabelsAreUnique) {
    auto first = make_window(settings("main", "about:blank"));
    ASSERT_TRUE(first);
    // Calls create_window directly, because make_window would record the expected refusal as a
    // test failure.
    auto second = app_->create_window(settings("main", "about:blank"));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("\"main\""), std::string::npos) << second.error();
    // The refused attempt must leave the first window registered under its label.
    EXPECT_EQ(app_->get_window("main"), first);

    // An empty label is refused although no other window uses it.
    auto unnamed = app_->create_window(settings("", "about:blank"));
    EXPECT_FALSE(unnamed);
}

}  // namespace
}  // namespace nimbel::platform::gtk
