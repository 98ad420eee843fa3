// The page bridge in a real WebKitWebView under a private X server and session
// bus, with pages from a loopback HTTP server and from a private scheme.

#include "src/platform/bridge/page_bridge.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/common/fd_io.h"
#include "src/main/web_content.h"
#include "tests/platform/quiet_session_bus.h"

namespace nimbel::platform::bridge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A child process that ends with its owner (SIGTERM, then reaped) or with
// the test process, whichever goes first.
class Child {
public:
    // Starts `argv`; when `read_line` is set, the child's standard output (or
    // the descriptor given by `output_fd`) is read up to the first newline.
    Child(std::vector<std::string> argv, int output_fd = STDOUT_FILENO) {
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(pipe_fds[1], output_fd);
            if (output_fd != STDOUT_FILENO) {
                int null_fd = open("/dev/null", O_WRONLY);
                dup2(null_fd, STDOUT_FILENO);
            }
            int null_err = open("/dev/null", O_WRONLY);
            dup2(null_err, STDERR_FILENO);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(pipe_fds[1]);
        read_fd_ = pipe_fds[0];
    }
    ~Child() {
        if (read_fd_ >= 0) close(read_fd_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // First line the child writes, or nothing if it closes the stream first.
    std::optional<std::string> first_line() {
        std::string line;
        char c;
        while (read(read_fd_, &c, 1) == 1) {
            if (c == '\n') return line;
            line.push_back(c);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
};

// Xvfb on a display of its own choosing and a private session bus, for the
// whole test process.
class DesktopEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        xvfb_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24",
                                     "-nolisten", "tcp"},
            3);
        const auto display = xvfb_->first_line();
        ASSERT_TRUE(display) << "Xvfb did not start";
        setenv("DISPLAY", (":" + *display).c_str(), 1);

        // The bus socket in a directory of our own, removed at the end: the
        // session configuration's place is /tmp, where it would stay.
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbel-bridge-bus-XXXXXX").native();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        bus_dir_ = pattern;
        // A session bus that starts nothing on request.
        bus_ = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/dbus-daemon", test::quiet_session_bus_config(bus_dir_), "--nofork", "--print-address=1",
            "--nopidfile"});
        const auto address = bus_->first_line();
        ASSERT_TRUE(address) << "dbus-daemon did not start";
        setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
        // The web engine's cache and data, and everything else the libraries
        // keep, in the same directory of ours; no accessibility bus, whose
        // launcher outlives the private bus.
        setenv("NO_AT_BRIDGE", "1", 1);
        for (const char* variable : {"HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            const std::filesystem::path place = bus_dir_ / variable;
            std::filesystem::create_directories(place);
            setenv(variable, place.c_str(), 1);
        }
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("GDK_BACKEND", "x11", 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    }
    void TearDown() override {
        bus_.reset();
        xvfb_.reset();
        std::error_code ignored;
        if (!bus_dir_.empty()) std::filesystem::remove_all(bus_dir_, ignored);
    }

private:
    std::filesystem::path bus_dir_;
    std::unique_ptr<Child> xvfb_;
    std::unique_ptr<Child> bus_;
};

[[maybe_unused]] auto* const desktop = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// Runs the main loop until `done` holds or the deadline passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = done();
    while (!ok && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        ok = done();
    }
    g_source_remove(tick);
    return ok;
}

const char* const page_html = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title>
<script>
  // Runs before anything else of the page: the shell's scripts must already be in.
  window.seenAtStart = {
    internals: typeof window.__NIMBEL_INTERNALS__,
    isNimbel: window.isNimbel === true,
    notification: typeof Notification === 'function' && typeof Notification.requestPermission === 'function',
    path: window.__NIMBEL_INTERNALS__ ? window.__NIMBEL_INTERNALS__.plugins.path : null,
  };
  window.clicks = [];
  // After the document's listeners: record what they did, then keep the
  // probe page where it is.
  window.addEventListener('click', function (e) {
    window.clicks.push({ id: e.target.id, prevented: e.defaultPrevented });
    e.preventDefault();
  });
</script></head>
<body>
  <a id="plain" href="https://example.invalid/plain">plain</a>
  <a id="blank" target="_blank" href="https://example.invalid/blank"><span id="blank-inner">blank</span></a>
  <a id="blank-http" target="_blank" href="http://example.invalid/">blank http</a>
  <a id="blank-mailto" target="_blank" href="mailto:someone@example.invalid">mail</a>
  <a id="blank-tel" target="_blank" href="tel:+100200300">tel</a>
  <a id="ftp" target="_blank" href="ftp://example.invalid/file">ftp</a>
  <a id="mailto" href="mailto:someone@example.invalid">mail plain</a>
  <a id="notarget">no address</a>
  <div id="drag" data-nimbel-drag-region>drag</div>
</body></html>)html";

// A loopback HTTP server (Debian's Python) serving a directory with the probe page.
class PageServer {
public:
    PageServer() {
        dir_ = fs::temp_directory_path() / ("nimbel-bridge-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "index.html") << page_html;
        fs::create_directories(dir_ / "csp");
        std::ofstream(dir_ / "csp" / "index.html") << page_html;
        // Pages under /csp/ may reach their own origin only.
        const std::string script =
            "import http.server, sys, os\n"
            "os.chdir(sys.argv[1])\n"
            "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
            "    def log_message(self, *a): pass\n"
            "    def end_headers(self):\n"
            "        if self.path.startswith('/csp/'):\n"
            "            self.send_header('Content-Security-Policy', \"default-src 'self' 'unsafe-inline'\")\n"
            "        super().end_headers()\n"
            "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Quiet)\n"
            "print(s.server_address[1], flush=True)\n"
            "s.serve_forever()\n";
        server_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", "-c", script, dir_.string()});
        const auto port = server_->first_line();
        if (!port) throw std::runtime_error("page server did not start");
        base_ = "http://127.0.0.1:" + *port + "/";
    }
    ~PageServer() {
        server_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const std::string& base() const { return base_; }

private:
    fs::path dir_;
    std::unique_ptr<Child> server_;
    std::string base_;
};

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

struct Request {
    std::string command;
    bool granted;
};

class BridgeWebView : public ::testing::Test {
protected:
    void SetUp() override {
        context_.reset(webkit_web_context_new());
        register_request_scheme(context_.get());
        webkit_web_context_register_uri_scheme(
            context_.get(), "nimbel",
            [](WebKitURISchemeRequest* request, gpointer) {
                GInputStream* stream = g_memory_input_stream_new_from_data(page_html, -1, nullptr);
                webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
                g_object_unref(stream);
            },
            nullptr, nullptr);
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), nullptr));
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        // Counts what comes through the script message channel, ahead of the
        // bridge's own handler, which then answers it.
        g_signal_connect(webkit_web_view_get_user_content_manager(view_),
                         "script-message-with-reply-received::nimbelBridge",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                        gpointer self) -> gboolean {
                             ++static_cast<BridgeWebView*>(self)->channel_messages_;
                             return FALSE;
                         }),
                         this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                             if (e == WEBKIT_LOAD_FINISHED) ++static_cast<BridgeWebView*>(self)->loads_finished_;
                         }),
                         this);
        gtk_widget_show_all(window_);
    }

    void TearDown() override {
        bridge_.reset();
        gtk_widget_destroy(window_);
    }

    void attach_bridge(std::string window_label, bool link_interception = true) {
        BridgeOptions options;
        options.window_label = std::move(window_label);
        options.webview_label = "main";
        options.link_interception = link_interception;
        // The program's check, noting every request it judges.
        options.grant_check = [this, check = shell::program_grant_check()](const GrantRequest& request) {
            auto refused = check(request);
            requests_.push_back({std::string(request.command), !refused});
            if (on_request_) on_request_(std::string(request.command));
            return refused;
        };
        bridge_ = attach(view_, std::move(options));
    }

    void load(const std::string& uri) {
        const int before = loads_finished_;
        webkit_web_view_load_uri(view_, uri.c_str());
        ASSERT_TRUE(wait_until([&] { return loads_finished_ > before; })) << "page did not load: " << uri;
    }

    // Runs `body` as an async function in the page and gives its result as
    // JSON, or the exception's text prefixed with "error: ".
    std::string run(const std::string& body) {
        struct Outcome {
            bool done = false;
            std::string text;
        } outcome;
        webkit_web_view_call_async_javascript_function(
            view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto& out = *static_cast<Outcome*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                       result, &error);
                if (value == nullptr) {
                    out.text = std::string("error: ") + (error ? error->message : "?");
                    if (error) g_error_free(error);
                } else {
                    char* json = jsc_value_to_json(value, 0);
                    out.text = json ? json : "undefined";
                    g_free(json);
                    g_object_unref(value);
                }
                out.done = true;
            },
            &outcome);
        EXPECT_TRUE(wait_until([&] { return outcome.done; })) << "script did not finish: " << body;
        return outcome.text;
    }

    nlohmann::json run_json(const std::string& body) {
        const std::string text = run(body);
        auto json = nlohmann::json::parse(text, nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << text;
        return json;
    }

    bool saw_request(const std::string& command, bool granted) const {
        for (const auto& r : requests_)
            if (r.command == command && r.granted == granted) return true;
        return false;
    }

    std::unique_ptr<WebKitWebContext, GObjectUnref> context_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<PageBridge> bridge_;
    std::vector<Request> requests_;
    int loads_finished_ = 0;
    int channel_messages_ = 0;
    std::function<void(const std::string& command)> on_request_;  // told before the answer goes out
};

// Posts a request text to the shell's request scheme the way a page could,
// giving the answer's status and text.
std::string scheme_status_post(const std::string& body_expr) {
    return "fetch('nimbel-bridge://localhost/', {method: 'POST', body: " + body_expr +
           "}).then(async r => r.status + ' ' + await r.text())";
}

// Settles `expr` (a promise) into "resolved: ..." / "rejected: ..." or
// "pending" after `ms` milliseconds.
std::string settle(const std::string& expr, int ms = 20000) {
    return "const p = (" + expr + ");"
           "return await Promise.race(["
           "  p.then(v => 'resolved: ' + JSON.stringify(v), e => 'rejected: ' + (e instanceof Error ? 'Error ' + e.message : String(e))),"
           "  new Promise(r => setTimeout(() => r('pending'), " + std::to_string(ms) + "))]);";
}

TEST_F(BridgeWebView, ScriptsRunBeforeThePageInServerPages) {
    PageServer server;
    attach_bridge("main");
    load(server.base());
    const auto seen = run_json("return window.seenAtStart;");
    EXPECT_EQ(seen["internals"], "object");
    EXPECT_EQ(seen["isNimbel"], true);
    EXPECT_EQ(seen["notification"], true);
    EXPECT_EQ(seen["path"], (nlohmann::json{{"sep", "/"}, {"delimiter", ":"}}));
    EXPECT_EQ(run_json("window.isNimbel = false; return window.isNimbel;"), true);
    EXPECT_EQ(run_json("return window.__NIMBEL_INTERNALS__.metadata;"),
              (nlohmann::json{{"currentWindow", {{"label", "main"}}},
                              {"currentWebview", {{"windowLabel", "main"}, {"label", "main"}}}}));
    // No page-global service object.
    EXPECT_EQ(run_json("return typeof window.__NIMBEL__;"), "undefined");
}

TEST_F(BridgeWebView, NotificationInServerPagesIsQuietAndRefused) {
    PageServer server;
    attach_bridge("main");
    load(server.base());

    EXPECT_EQ(run_json("try { new Notification('x', {body: 'b'}); return 'ok'; } catch (e) { return String(e); }"), "ok");
    EXPECT_EQ(run_json("return Notification.permission;"), "default");
    EXPECT_EQ(run_json("try { Notification.permission = 'granted'; return 'assigned'; }"
                       " catch (e) { return (e instanceof Error) + ' ' + e.message; }"),
              "true Readonly property");
    EXPECT_EQ(run_json(settle("Notification.requestPermission()")),
              "rejected: Command plugin:notification|request_permission not allowed by ACL");
    EXPECT_EQ(run_json("return Notification.permission;"), "default");
    EXPECT_TRUE(wait_until([&] { return saw_request("plugin:notification|notify", false); }));
    EXPECT_TRUE(saw_request("plugin:notification|is_permission_granted", false));
    EXPECT_EQ(run_json(settle("window.__NIMBEL_INTERNALS__.invoke('plugin:notification|notify', {options: {title: 't'}})")),
              "rejected: Command plugin:notification|notify not allowed by ACL");
}

TEST_F(BridgeWebView, LinkClicksThatAskForANewWindowAreCancelledAndRefused) {
    PageServer server;
    attach_bridge("main");
    load(server.base());

    struct Case {
        const char* id;
        const char* init;  // MouseEvent options
        bool intercepted;
    };
    const Case cases[] = {
        {"blank", "{}", true},
        {"blank-inner", "{}", true},  // a click inside the link
        {"blank-http", "{}", true},
        {"blank-mailto", "{}", true},
        {"blank-tel", "{}", true},
        {"plain", "{ctrlKey: true}", true},
        {"plain", "{shiftKey: true}", true},
        {"mailto", "{ctrlKey: true}", true},
        {"plain", "{}", false},
        {"mailto", "{}", false},
        {"blank", "{altKey: true}", false},
        {"blank", "{metaKey: true}", false},
        {"plain", "{ctrlKey: true, altKey: true}", false},
        {"blank", "{button: 1}", false},
        {"blank", "{button: 2}", false},
        {"ftp", "{}", false},
        {"ftp", "{ctrlKey: true}", false},
        {"notarget", "{ctrlKey: true}", false},
    };
    for (const auto& c : cases) {
        requests_.clear();
        const std::string script = std::string("window.clicks = [];") +
            "const init = Object.assign({bubbles: true, cancelable: true, composed: true, button: 0}, " + c.init + ");"
            "document.getElementById('" + c.id + "').dispatchEvent(new MouseEvent('click', init));"
            "return window.clicks.length === 1 ? window.clicks[0].prevented : 'no click';";
        EXPECT_EQ(run_json(script), c.intercepted) << c.id << " " << c.init;
        if (c.intercepted) {
            EXPECT_TRUE(wait_until([&] { return saw_request("plugin:opener|open_url", false); }))
                << c.id << " " << c.init;
        } else {
            // Requests reach the shell in the order they were posted: once
            // this one is answered, any the click sent has been seen.
            run("await window.__NIMBEL_INTERNALS__.invoke('plugin:probe|after_click').catch(() => {}); return 0;");
            ASSERT_TRUE(saw_request("plugin:probe|after_click", false));
            EXPECT_FALSE(saw_request("plugin:opener|open_url", false)) << c.id << " " << c.init;
        }
        for (const auto& r : requests_) EXPECT_FALSE(r.granted) << r.command;
    }
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view_)), server.base());
}

TEST_F(BridgeWebView, LinkScriptOnlyWhenInterceptionIsOn) {
    PageServer server;
    attach_bridge("main", /*link_interception=*/false);
    load(server.base());
    EXPECT_EQ(run_json("window.clicks = [];"
                       "document.getElementById('blank').dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true}));"
                       "return window.clicks[0].prevented;"),
              false);
}

TEST_F(BridgeWebView, DragRegionPressAsksTheWindowServiceAndIsRefused) {
    PageServer server;
    attach_bridge("main");
    load(server.base());
    EXPECT_EQ(run_json("const e = new MouseEvent('mousedown', {bubbles: true, cancelable: true, button: 0, detail: 1});"
                       "document.getElementById('drag').dispatchEvent(e); return e.defaultPrevented;"),
              true);
    EXPECT_TRUE(wait_until([&] { return saw_request("plugin:window|start_dragging", false); }));
    EXPECT_EQ(run_json("const e = new MouseEvent('mousedown', {bubbles: true, cancelable: true, button: 0, detail: 2});"
                       "document.getElementById('drag').dispatchEvent(e); return e.defaultPrevented;"),
              true);
    EXPECT_TRUE(wait_until([&] { return saw_request("plugin:window|internal_toggle_maximize", false); }));
    EXPECT_EQ(run_json("const e = new MouseEvent('mousedown', {bubbles: true, cancelable: true, button: 0, detail: 1});"
                       "document.getElementById('plain').dispatchEvent(e); return e.defaultPrevented;"),
              false);
}

TEST_F(BridgeWebView, RequestWithAnotherKeyGetsNoAnswer) {
    PageServer server;
    attach_bridge("main");
    load(server.base());
    const std::string forged =
        "window.webkit.messageHandlers.nimbelBridge.postMessage(JSON.stringify("
        "{key: '0'.repeat(64), cmd: 'plugin:notification|notify', payload: {}}))";
    EXPECT_EQ(run_json(settle(forged, 1500)), "pending");
    EXPECT_EQ(run_json(settle("window.webkit.messageHandlers.nimbelBridge.postMessage('not json')", 500)), "pending");
    EXPECT_EQ(run_json(settle("window.webkit.messageHandlers.nimbelBridge.postMessage({cmd: 'plugin:menu|append'})", 500)),
              "pending");
    // The same through the request scheme, which answers nothing but a post:
    // the request ends at once with no content, neither a result nor a
    // refusal.
    const std::string forged_text =
        "JSON.stringify({key: '0'.repeat(64), cmd: 'plugin:notification|notify', payload: {}})";
    EXPECT_EQ(run_json(settle(scheme_status_post(forged_text))), "resolved: \"204 \"");
    EXPECT_EQ(run_json(settle(scheme_status_post("'not json'"))), "resolved: \"204 \"");
    EXPECT_EQ(run_json(settle("fetch('nimbel-bridge://localhost/').then(r => r.text())")),
              "rejected: Error Load failed");
    EXPECT_FALSE(saw_request("plugin:notification|notify", false));
    // The channel itself still answers requests that carry the key.
    EXPECT_EQ(run_json(settle("window.__NIMBEL_INTERNALS__.invoke('plugin:menu|append')")),
              "rejected: Command plugin:menu|append not allowed by ACL");
}

TEST_F(BridgeWebView, PageScriptsCannotCatchTheKeyOnItsWay) {
    PageServer server;
    attach_bridge("main");
    load(server.base());
    EXPECT_EQ(run_json("const original = JSON.stringify; let seen = '';"
                       "JSON.stringify = function (v) { seen += original(v); return original(v); };"
                       "await window.__NIMBEL_INTERNALS__.invoke('plugin:menu|append', {x: 1}).catch(() => {});"
                       "JSON.stringify = original;"
                       "return seen.includes('key') || document.documentElement.outerHTML.includes('key:');"),
              false);
    EXPECT_TRUE(saw_request("plugin:menu|append", false));
}

// A page that replaces every prototype method and global the bridge scripts
// might consult after they ran, and records what passes through them.
TEST_F(BridgeWebView, PageScriptsCannotReadTheKeyThroughPrototypes) {
    PageServer server;
    attach_bridge("main");
    load(server.base());
    const std::string seen = run_json(R"js(
        let seen = '';
        let busy = false;
        const note = (v) => {
            if (busy) return;
            busy = true;
            try {
                if (v !== null && typeof v === 'object') {
                    for (const n in v) seen += ' ' + n + '=' + v[n];
                } else {
                    seen += ' ' + v;
                }
            } catch (e) {
            } finally {
                busy = false;
            }
        };
        const saved = [];
        const apply = Reflect.apply;
        const replace = (owner, name, make) => {
            const had = Object.getOwnPropertyDescriptor(owner, name);
            saved.push([owner, name, had]);
            const original = had ? had.value : undefined;
            Object.defineProperty(owner, name, {configurable: true, writable: true, value: make(original)});
        };
        const spy = (original) => function (...args) {
            note(this);
            args.forEach(note);
            return original ? apply(original, this, args) : undefined;
        };
        replace(Object.prototype, 'toJSON', () => function () { note(this); return this; });
        replace(Array.prototype, 'toJSON', () => function () { note(this); return Array.from(this); });
        replace(String.prototype, 'toJSON', () => function () { note(this); return String(this); });
        replace(JSON, 'stringify', spy);
        replace(window, 'String', spy);
        replace(Object, 'assign', spy);
        replace(Object, 'freeze', spy);
        replace(Object, 'defineProperty', spy);
        replace(Map.prototype, 'set', spy);
        replace(Map.prototype, 'get', spy);
        replace(Promise.prototype, 'then', spy);
        replace(Promise.prototype, 'catch', spy);
        replace(Function.prototype, 'bind', spy);
        replace(Function.prototype, 'apply', spy);
        Object.defineProperty(Object.prototype, 'key', {configurable: true, set(v) { note(v); }, get() { return undefined; }});

        const internals = window.__NIMBEL_INTERNALS__;
        const outcomes = [];
        for (const run of [
            () => internals.invoke('plugin:menu|append', {x: [1, {y: 2}]}, {headers: {}}),
            () => internals.invoke({toString() { return 'plugin:menu|append'; }}),
            () => Notification.requestPermission(),
        ]) {
            try {
                outcomes.push(await run().then(() => 'resolved', (e) => 'rejected ' + e));
            } catch (e) {
                outcomes.push('threw ' + e);
            }
        }
        new Notification('title', {body: 'body'});
        internals.transformCallback(() => {}, true);

        delete Object.prototype.key;
        for (const [owner, name, had] of saved.reverse()) {
            if (had) Object.defineProperty(owner, name, had); else delete owner[name];
        }
        return outcomes.join('|') + ' seen:' + seen;
    )js").get<std::string>();
    EXPECT_EQ(seen.find(session_key()), std::string::npos) << seen;
    EXPECT_NE(seen.find("rejected Command plugin:menu|append not allowed by ACL|rejected Command plugin:menu|append "
                        "not allowed by ACL|rejected Command plugin:notification|request_permission"),
              std::string::npos)
        << seen;
}

// What a page with the key could post: a payload nested 100,000 deep, and a
// message over the size bound. Each is refused unread with one line, the
// shell (this process) stays up and the bridge goes on answering.
TEST_F(BridgeWebView, DeepOrLargeMessagesAreRefusedUnreadAndTheBridgeGoesOn) {
    PageServer server;
    attach_bridge("main");
    load(server.base());
    const std::string head = "'{\"key\":\"" + session_key() + "\",\"cmd\":\"plugin:menu|append\",\"payload\":'";
    const std::string deep = head + " + '['.repeat(100000) + ']'.repeat(100000) + '}'";
    const std::string large = head + " + '\"' + 'x'.repeat(2 * 1024 * 1024) + '\"}'";
    const std::string post = "window.webkit.messageHandlers.nimbelBridge.postMessage";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_json(settle(post + "(" + deep + ")", 1500)), "pending");
    EXPECT_EQ(run_json(settle(post + "(" + large + ")", 1500)), "pending");
    // A deep object rather than text is no request at all.
    EXPECT_EQ(run_json(settle(post + "((() => { let v = []; for (let i = 0; i < 100000; ++i) v = [v]; return v; })())",
                              1500)),
              "pending");
    // Through the request scheme the request ends with no content...
    EXPECT_EQ(run_json(settle(scheme_status_post(deep))), "resolved: \"204 \"");
    EXPECT_EQ(run_json(settle(scheme_status_post(large))), "resolved: \"204 \"");
    // ...which the bridge script takes for no answer: its promise stays pending.
    const std::string invoke = "window.__NIMBEL_INTERNALS__.invoke('plugin:menu|append', ";
    EXPECT_EQ(run_json(settle(invoke + "{x: 'x'.repeat(2 * 1024 * 1024)})", 1500)), "pending");
    EXPECT_EQ(run_json(settle(invoke + "JSON.parse('['.repeat(1000) + ']'.repeat(1000)))", 1500)), "pending");
    nimbel::flush_stderr_lines(30s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "bridge message refused: nested deeper than 128\n"
              "bridge message refused: larger than 1048576 bytes\n"
              "bridge message refused: nested deeper than 128\n"
              "bridge message refused: larger than 1048576 bytes\n"
              "bridge message refused: larger than 1048576 bytes\n");
    // The sixth refusal is past the lines a minute lets through: it waits
    // for the minute's count instead.
    EXPECT_FALSE(saw_request("plugin:menu|append", false));
    EXPECT_EQ(run_json(settle("window.__NIMBEL_INTERNALS__.invoke('plugin:menu|append')")),
              "rejected: Command plugin:menu|append not allowed by ACL");
}

// This process's resident memory in MiB.
long resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    }
    return -1;
}

// A page posts 4 MiB bodies the shell will not answer, hundreds of them, and
// leaves in the middle: whatever kind of message they carry, the shell keeps
// none of them, so its memory stays near its idle figure.
TEST_F(BridgeWebView, PostsThatGetNoAnswerKeepNothingInTheShell) {
    PageServer server;
    attach_bridge("main");
    load(server.base());
    // Each kind of body, padded to 4 MiB; the page counts the posts it sent
    // and those that came back.
    const std::string flood_script = R"js(
        const pad = 'x'.repeat(4 * 1024 * 1024);
        window.bodies = {
          'no key': pad,
          'another key': JSON.stringify({key: '0'.repeat(64), cmd: 'plugin:menu|append', payload: pad}),
          'no command': JSON.stringify({payload: pad}),
          'past the size bound': '{"key":"' + window.__NIMBEL_KEY_FOR_TEST__ + '","cmd":"plugin:menu|append","payload":"' + pad + '"}',
        };
        window.flood = {sent: 0, back: 0};
        const channel = window.webkit.messageHandlers.nimbelBridge;
        window.post = (kind, count, through) => {
          for (let i = 0; i < count; ++i) {
            ++window.flood.sent;
            const answer = through === 'scheme'
              ? fetch('nimbel-bridge://localhost/', {method: 'POST', body: window.bodies[kind]}).then(r => r.text())
              : channel.postMessage(window.bodies[kind]);
            answer.finally(() => { ++window.flood.back; });
          }
          return window.flood.sent;
        };
        return true;)js";
    std::string script = flood_script;
    const std::string marker = "window.__NIMBEL_KEY_FOR_TEST__";
    script.replace(script.find(marker), marker.size(), "'" + session_key() + "'");

    // Posts through the request scheme come back, with no content; messages
    // of the script message channel are held unanswered and counted as they
    // reach the shell. A channel message is a script value in the shell's
    // own script engine until its collector runs, which it does as they add
    // up: their allowance is that headroom, far below what they carry.
    constexpr int batch = 6;  // posts on their way at a time
    struct Case {
        const char* kind;
        const char* through;
        int posts;
        long allowance_mib;
        bool leave;  // the page is left while the last of them are on their way
    } cases[] = {
        {"no key", "scheme", 600, 50, false},
        {"another key", "scheme", 150, 50, false},
        {"no command", "scheme", 150, 50, false},
        {"past the size bound", "scheme", 150, 50, false},
        {"no key", "scheme", batch, 50, true},
        {"no key", "channel", 300, 200, false},
        {"past the size bound", "channel", 150, 200, false},
    };

    ASSERT_EQ(run_json(script), true);
    const long idle = resident_mib();
    ASSERT_GT(idle, 0);
    long peak = idle;
    int scheme_posts = 0;
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " through the " + c.through);
        const bool scheme = std::string_view(c.through) == "scheme";
        const long limit = idle + c.allowance_mib;
        for (int sent = 0; sent < c.posts && peak <= limit; sent += batch) {
            const int channel_before = channel_messages_;
            run_json("return window.post('" + std::string(c.kind) + "', " + std::to_string(batch) + ", '" +
                     c.through + "');");
            if (c.leave) {
                load(server.base() + "?next");
                ASSERT_EQ(run_json(script), true);
                EXPECT_TRUE(wait_until([&] { return resident_mib() <= limit; }))
                    << "idle " << idle << " MiB, now " << resident_mib() << " MiB";
                continue;
            }
            if (scheme) scheme_posts += batch;
            // Until the page has had its posts back or the shell has seen its
            // messages, or the shell has grown past the bound (posts kept
            // unanswered never come back).
            const bool back = wait_until(
                [&] {
                    peak = std::max(peak, resident_mib());
                    if (peak > limit) return true;
                    if (!scheme) return channel_messages_ == channel_before + batch;
                    return run_json("return window.flood.back;").get<int>() >= scheme_posts;
                },
                120s);
            ASSERT_TRUE(back) << "the page's posts did not come back; idle " << idle << " MiB, now "
                              << resident_mib() << " MiB";
        }
        EXPECT_LE(peak, limit) << "idle " << idle << " MiB, peak " << peak << " MiB";
        std::printf("resident memory: idle %ld MiB, peak %ld MiB after %d posts (%s) through the %s\n", idle, peak,
                    c.posts, c.kind, c.through);
        if (peak > limit) break;
    }
    ::testing::internal::GetCapturedStderr();

    // The bridge still answers.
    EXPECT_EQ(run_json(settle("window.__NIMBEL_INTERNALS__.invoke('plugin:menu|append')")),
              "rejected: Command plugin:menu|append not allowed by ACL");
}

// A page that posts refused messages in a loop: a few lines, then one line
// with their count once the minute is over, instead of a line each.
TEST_F(BridgeWebView, RefusedMessagesInALoopWriteAFewLinesAndThenTheirCount) {
    PageServer server;
    attach_bridge("main");
    load(server.base());
    const fs::path captured = fs::temp_directory_path() / ("bridge-flood-" + std::to_string(::getpid()));
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    const auto text = [&] {
        std::ifstream in(captured);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    constexpr int posts = 5000;
    const int before = channel_messages_;
    run("const deep = '['.repeat(129); for (let i = 0; i < " + std::to_string(posts) +
        "; ++i) window.webkit.messageHandlers.nimbelBridge.postMessage(deep); return 0;");
    EXPECT_TRUE(wait_until([&] { return channel_messages_ - before >= posts; }, 120s));
    const std::string summary = "bridge message refused: " + std::to_string(posts - 5) +
                                " more lines like this were left out in the last minute\n";
    EXPECT_TRUE(wait_until([&] { return text().find(summary) != std::string::npos; }, 150s)) << text().substr(0, 2000);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string expected;
    for (int i = 0; i < 5; ++i) expected += "bridge message refused: nested deeper than 128\n";
    EXPECT_EQ(text(), expected + summary);
    fs::remove(captured);
}

// The page's requests reach the shell through the request scheme, so the
// shell holds no script value of the page; a page whose content security
// policy keeps it from the scheme gets the same answers through the script
// message channel.
TEST_F(BridgeWebView, RequestsTakeTheSchemeAndTheChannelWhereThePolicyForbidsIt) {
    PageServer server;
    attach_bridge("main");
    const std::string requests =
        "const outcomes = [];"
        "for (const run of [() => Notification.requestPermission(),"
        "                   () => window.__NIMBEL_INTERNALS__.invoke('plugin:menu|append', {items: []})]) {"
        "  outcomes.push(await run().then(v => 'resolved ' + v, e => 'rejected ' + e));"
        "}"
        "return outcomes;";
    const nlohmann::json refused = {
        "rejected Command plugin:notification|request_permission not allowed by ACL",
        "rejected Command plugin:menu|append not allowed by ACL"};

    load(server.base());
    EXPECT_EQ(run_json(requests), refused);
    EXPECT_TRUE(saw_request("plugin:notification|is_permission_granted", false));
    EXPECT_EQ(channel_messages_, 0);

    load("nimbel://localhost/index.html");
    EXPECT_EQ(run_json(settle("window.__NIMBEL_INTERNALS__.invoke('plugin:menu|append', {items: []})")),
              "rejected: command plugin:menu|append is not available");
    EXPECT_EQ(channel_messages_, 0);

    requests_.clear();
    load(server.base() + "csp/index.html");
    EXPECT_EQ(run_json(requests), refused);
    EXPECT_TRUE(saw_request("plugin:notification|is_permission_granted", false));
    EXPECT_EQ(run_json("return Notification.permission;"), "default");
    EXPECT_GE(channel_messages_, 3);
}

// A request that fails on its way for another reason than the page's policy
// (the page stopped its loads, or was left) is not sent again through the
// channel.
TEST_F(BridgeWebView, ARequestStoppedOnItsWayIsNotSentAgain) {
    PageServer server;
    attach_bridge("main");
    load(server.base());
    const std::string invoke = "window.__NIMBEL_INTERNALS__.invoke('plugin:menu|append', {})";

    // Stopped by the page in the same turn, before the shell can have answered.
    const std::string stopped = run_json(settle("(() => { const p = " + invoke + "; window.stop(); return p; })()"));
    EXPECT_EQ(stopped.rfind("rejected: ", 0), 0u) << stopped;

    // Left while the shell answers.
    const int before = loads_finished_;
    const std::string next = server.base() + "?next";
    bool left = false;
    on_request_ = [&](const std::string& command) {
        if (command != "plugin:menu|append" || left) return;
        left = true;
        webkit_web_view_load_uri(view_, next.c_str());
    };
    webkit_web_view_evaluate_javascript(view_, (invoke + "; 0").c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    ASSERT_TRUE(wait_until([&] { return left && loads_finished_ > before; }));

    // The page now shown is answered through the scheme, as every page before.
    EXPECT_EQ(run_json(settle(invoke)), "rejected: Command plugin:menu|append not allowed by ACL");
    EXPECT_EQ(channel_messages_, 0);
}

TEST_F(BridgeWebView, LocalContentInMainPassesTheAclElsewhereNot) {
    attach_bridge("main");
    load("nimbel://localhost/index.html");
    EXPECT_EQ(run_json(settle("window.__NIMBEL_INTERNALS__.invoke('plugin:menu|append', {items: []})")),
              "rejected: command plugin:menu|append is not available");
    EXPECT_TRUE(saw_request("plugin:menu|append", true));
    EXPECT_EQ(run_json(settle("window.__NIMBEL_INTERNALS__.invoke('plugin:window|start_dragging')")),
              "rejected: Command plugin:window|start_dragging not allowed by ACL");
}

TEST_F(BridgeWebView, LocalContentInAnotherWindowIsRefused) {
    attach_bridge("settings");
    load("nimbel://localhost/index.html");
    EXPECT_EQ(run_json(settle("window.__NIMBEL_INTERNALS__.invoke('plugin:menu|append', {items: []})")),
              "rejected: Command plugin:menu|append not allowed by ACL");
}

TEST_F(BridgeWebView, DetachedBridgeLeavesLaterPagesAlone) {
    PageServer server;
    attach_bridge("main");
    bridge_.reset();
    load(server.base());
    EXPECT_EQ(run_json("return window.seenAtStart.internals;"), "undefined");
    EXPECT_EQ(run_json("return typeof (window.webkit && window.webkit.messageHandlers.nimbelBridge);"), "undefined");
    // And it can be attached again.
    attach_bridge("main");
    load(server.base());
    EXPECT_EQ(run_json("return window.seenAtStart.internals;"), "object");
}

TEST_F(BridgeWebView, SecondBridgeOnTheSameViewIsRefused) {
    attach_bridge("main");
    BridgeOptions options;
    options.window_label = "main";
    EXPECT_THROW(attach(view_, options), std::runtime_error);
}

TEST_F(BridgeWebView, AViewWhoseContextLacksTheRequestSchemeIsRefused) {
    std::unique_ptr<WebKitWebContext, GObjectUnref> context(webkit_web_context_new());
    GtkWidget* view = GTK_WIDGET(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), nullptr)));
    EXPECT_THROW(attach(WEBKIT_WEB_VIEW(view), BridgeOptions{}), std::runtime_error);
    gtk_widget_destroy(view);
    g_object_unref(view);
}

}  // namespace
}  // namespace nimbel::platform::bridge
