"""What the server's pages can do inside the shell: the navigation rule, the
link interception and the Notification replacement, seen from a real page in
the real program."""

import contextlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import BrowserRecorder, Shell, XWindows, desktop, own_lines, wait_until

PROBE_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web_probe_page.html")

# The page the probe moves on to: outside iframes added on a timer, a form
# posting to an outside address (upper half of the window) and a link to a
# local address that redirects outside (lower half), for the user to click.
SECOND_PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Second</title></head><body>
<form method=post action="https://example.org/posted"><input type=hidden name=secret value=body>
<button style="position:fixed;left:0;top:0;width:100vw;height:50vh">post</button></form>
<a href="/redirect" style="position:fixed;left:0;top:50vh;width:100vw;height:50vh;display:block">link</a>
<script>
let frames = 0;
const timer = setInterval(() => {
    const f = document.createElement("iframe");
    f.src = "https://example.org/frame-" + (++frames);
    document.body.appendChild(f);
    if (frames === 5) {
        clearInterval(timer);
        fetch("/report", {method: "POST", body: "frames=5"});
    }
}, 100);
</script></body></html>"""


def click(display, window, x, y):
    subprocess.run(["xdotool", "mousemove", "--window", str(window.id), str(x), str(y), "click", "1"],
                   env=dict(os.environ, DISPLAY=display.name), check=True, timeout=30)


def reports(prefix):
    out = {}
    for line in prefix.requests():
        if line.startswith("POST /report "):
            name, _, value = line[len("POST /report "):].partition("=")
            out[name] = json.loads(value)
    return out


class WebContentTest(unittest.TestCase):
    def test_page_sees_a_refusing_bridge_and_outside_addresses_go_to_the_browser(self):
        with open(PROBE_PAGE, encoding="utf-8") as f:
            page = f.read()
        fixture = {"page": page, "responses": {
            "/second": {"body": SECOND_PAGE},
            "/redirect": {"status": 302, "headers": [["Location", "https://example.org/clicked"]]},
        }}
        with desktop(fixture) as (prefix, display, bus):
            browser = BrowserRecorder(prefix)
            shell = Shell(prefix, display, bus)
            try:
                got = wait_until(lambda: (r := reports(prefix)) and "after-mailto" in r and r, timeout=90,
                                 what="the probe page's reports")

                # Notification replacement, with every bridge request refused.
                self.assertEqual(got["construct"], "ok")
                self.assertEqual(got["permission"], "default")
                self.assertEqual(got["assign"], "Readonly property")
                self.assertEqual(got["request"],
                                 "Command plugin:notification|request_permission not allowed by ACL")
                self.assertEqual(got["permission-later"], "default")

                # Link interception: these clicks are cancelled by the shell...
                for name in ("blank", "blank-http", "ctrl", "shift", "mailto-blank", "tel-ctrl"):
                    self.assertIs(got["click-" + name], True, name)
                # ...and these are left to the page.
                for name in ("plain", "alt", "meta", "middle", "ftp"):
                    self.assertIs(got["click-" + name], False, name)

                # The main window stayed on the server through both navigations.
                self.assertTrue(got["after-outside"].startswith("http://127.0.0.1:"), got["after-outside"])
                self.assertTrue(got["after-mailto"].startswith("http://127.0.0.1:"), got["after-mailto"])
                wait_until(lambda: "GET /second" in prefix.requests(), what="the server's own page to load")
                wait_until(lambda: "frames" in reports(prefix), what="the outside iframes")

                # The user posts the form (cancelled: a post is never handed
                # on), then clicks the link, whose redirect goes outside.
                xw = XWindows(display)
                try:
                    window = wait_until(lambda: [w for w in xw.find() if xw.is_mapped(w)], timeout=60,
                                        what="the main window")[0]
                    width, height = xw.size(window)
                    click(display, window, width // 2, height // 4)
                    click(display, window, width // 2, height * 3 // 4)
                finally:
                    xw.close()

                # Only the address the user's click led to reached the browser,
                # once: nothing the page did by itself, no iframe, no post.
                wait_until(lambda: browser.opened(), timeout=30, what="the default browser")
                time.sleep(1.0)  # let a wrongly handed second address arrive
                self.assertEqual(browser.opened(), ["https://example.org/clicked"])
                self.assertFalse([r for r in prefix.requests() if "secret=" in r])
            finally:
                shell.stop()


# Regions of the gesture page for the user's clicks, in the top half from the
# left: a link to a local address that redirects outside, a button, an
# in-page #anchor link; a plain outside link in the bottom half. All are fixed
# so that scrolling to the anchor moves none of them.
GESTURE_PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Gestures</title></head>
<body style="margin:0">
<a id=go href="/go" style="position:fixed;left:0;top:0;width:33vw;height:50vh;display:block">go</a>
<button id=later style="position:fixed;left:33vw;top:0;width:33vw;height:50vh">later</button>
<a id=anchor href="#section" style="position:fixed;left:66vw;top:0;width:34vw;height:50vh;display:block">anchor</a>
<a id=last href="https://example.org/last"
   style="position:fixed;left:0;top:50vh;width:100vw;height:50vh;display:block">last</a>
<div id=hidden style="display:none"></div>
<div style="height:300vh"></div><h2 id=section>section</h2><div style="height:300vh"></div>
<script>
"use strict";
const HOLD_A_FRAME = @HOLD@;
function report(name, value) {
    return fetch("/report", {method: "POST", body: name + "=" + JSON.stringify(value)});
}
if (HOLD_A_FRAME) {
    // A frame whose redirect the server holds back until the anchor is clicked.
    const f = document.createElement("iframe");
    f.src = "/held-redirect";
    document.getElementById("hidden").appendChild(f);
}
const hidden = document.getElementById("hidden");
// What a page can do with the user's click on a link, in its handler...
document.getElementById("go").addEventListener("click", () => {
    for (let i = 0; i < 100; ++i) {
        const f = document.createElement("iframe");
        f.src = "https://example.org/frame-" + i;
        hidden.appendChild(f);
    }
    const redirected = document.createElement("iframe");
    redirected.src = "/frame-redirect";
    hidden.appendChild(redirected);
    for (let i = 0; i < 3; ++i) {
        const a = document.createElement("a");
        a.href = "https://example.org/scripted-" + i;
        hidden.appendChild(a);
        a.click();
    }
    window.open("https://example.org/opened");
    report("go", true);
});
// ...and up to 0.9 s after a click.
document.getElementById("later").addEventListener("click", () => {
    setTimeout(() => {
        location.href = "https://example.org/late";
        const a = document.createElement("a");
        a.href = "https://example.org/late-click";
        hidden.appendChild(a);
        a.click();
        report("late", true);
    }, 900);
});
window.addEventListener("hashchange", () => { report("anchor", location.hash); });
// Laid out and drawn: ready for the user's clicks.
requestAnimationFrame(() => { requestAnimationFrame(() => { report("ready", true); }); });
</script></body></html>"""

GESTURE_RESPONSES = {
    "/go": {"status": 302, "headers": [["Location", "https://example.org/clicked"]]},
    "/frame-redirect": {"status": 302, "headers": [["Location", "https://example.org/frame-redirected"]]},
    "/held-redirect": {"status": 302, "headers": [["Location", "https://example.org/held-redirected"]],
                       "hold_until": "POST /report anchor="},
}


class OneGestureTest(unittest.TestCase):
    """One click of the user opens the browser at most once, for the link the
    user clicked or the redirect chain of its own navigation; what the page
    does meanwhile, and a frame's redirect that lands meanwhile, open
    nothing. Each test ends with a click on a plain outside link: once its
    address reaches the browser, everything handed before it has too."""

    def run_clicks(self, hold_a_frame, clicks):
        """Clicks at each (x, y) of `clicks` (fractions of the window) and
        waits for its condition; ends with the click on the plain outside
        link. Gives what the browser was handed."""
        fixture = {"page": GESTURE_PAGE.replace("@HOLD@", "true" if hold_a_frame else "false"),
                   "responses": GESTURE_RESPONSES}
        with desktop(fixture) as (prefix, display, bus):
            browser = BrowserRecorder(prefix)
            shell = Shell(prefix, display, bus)
            try:
                xw = XWindows(display)
                try:
                    window = wait_until(lambda: [w for w in xw.find() if xw.is_mapped(w)], timeout=90,
                                        what="the main window")[0]
                    wait_until(lambda: "ready" in reports(prefix), timeout=90, what="the gesture page")
                    if hold_a_frame:
                        wait_until(lambda: "GET /held-redirect" in prefix.requests(), timeout=60,
                                   what="the held frame's request")
                    width, height = xw.size(window)
                    for x, y, condition in clicks(prefix, browser):
                        click(display, window, int(width * x), int(height * y))
                        wait_until(condition, timeout=60, what="the click's effects")
                    click(display, window, width // 2, height * 3 // 4)
                finally:
                    xw.close()
                wait_until(lambda: "https://example.org/last" in browser.opened(), timeout=60,
                           what="the last click's address in the browser")
                return browser.opened()
            finally:
                shell.stop()

    def test_clicks_whose_page_adds_frames_clicks_links_and_navigates_late_open_one_address(self):
        opened = self.run_clicks(
            False,
            lambda prefix, browser: [
                (0.15, 0.25, lambda: "go" in reports(prefix) and "https://example.org/clicked" in browser.opened()),
                (0.5, 0.25, lambda: "late" in reports(prefix))])
        self.assertEqual(opened, ["https://example.org/clicked", "https://example.org/last"])

    def test_a_frames_redirect_that_lands_while_the_user_clicks_an_anchor_opens_nothing(self):
        opened = self.run_clicks(
            True,
            lambda prefix, browser: [
                (0.85, 0.25, lambda: "anchor" in reports(prefix) and "HELD /held-redirect" in prefix.requests())])
        self.assertEqual(opened, ["https://example.org/last"])


# Stores data of every kind the engine keeps, sets a cookie, then asks for two
# downloads by itself: a response marked as an attachment and an
# <a download> it clicks.
STORAGE_AND_DOWNLOAD_PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Store</title></head><body>
<script>
"use strict";
async function run() {
    localStorage.setItem("k", "v".repeat(1000));
    document.cookie = "nimbel_session=abc; Max-Age=86400; Path=/";
    await new Promise((resolve) => {
        const open = indexedDB.open("probe", 1);
        open.onupgradeneeded = () => open.result.createObjectStore("s").put("value", "key");
        open.onsuccess = resolve;
        open.onerror = resolve;
    });
    const a = document.createElement("a");
    a.href = "/data.bin";
    a.download = "data.bin";
    document.body.appendChild(a);
    a.click();
    await fetch("/report", {method: "POST", body: "stored=1"});
    setTimeout(() => { location.href = "/attachment"; }, 300);
}
window.addEventListener("load", run);
</script></body></html>"""

DOWNLOAD_MARK = "nimbel-download-payload-7f3a"


def files_holding(root, text):
    found = []
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            try:
                with open(path, "rb") as f:
                    if text.encode() in f.read():
                        found.append(path)
            except OSError:
                pass
    return found


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return ""


def pid_namespace(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/pid")
    except OSError:
        return None


def sandbox_works_here():
    try:
        return subprocess.run(["bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "true"],
                              capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class WindowBoundaryTest(unittest.TestCase):
    def test_no_proxy_no_download_and_the_engine_keeps_out_of_the_servers_storage(self):
        fixture = {"page": STORAGE_AND_DOWNLOAD_PAGE, "responses": {
            "/data.bin": {"headers": [["Content-Type", "application/octet-stream"]], "body": DOWNLOAD_MARK},
            "/attachment": {"headers": [["Content-Type", "text/plain"],
                                        ["Content-Disposition", 'attachment; filename="report.txt"']],
                            "body": DOWNLOAD_MARK},
        }}
        # A proxy every proxy variable names, which must see nothing.
        proxy = socket.socket()
        proxy.bind(("127.0.0.1", 0))
        proxy.listen(8)
        proxy.setblocking(False)
        address = f"http://127.0.0.1:{proxy.getsockname()[1]}"
        env = {name: address for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                          "all_proxy", "ALL_PROXY")}
        env.update(no_proxy="", NO_PROXY="")
        try:
            with desktop(fixture) as (prefix, display, bus):
                shell = Shell(prefix, display, bus, extra_env=env)
                try:
                    wait_until(lambda: "stored" in reports(prefix), timeout=90, what="the page's storage")
                    wait_until(lambda: "GET /attachment" in prefix.requests(), timeout=60,
                               what="the attachment request")
                    refused = lambda: [l for l in own_lines(shell.stderr()) if l.startswith("refused a download: ")]
                    wait_until(lambda: len(refused()) >= 2, timeout=60, what="the two refused downloads")
                    with open(prefix.port_file, encoding="ascii") as f:
                        port = int(f.read())
                    self.assertEqual(sorted(refused()),
                                     [f"refused a download: http://127.0.0.1:{port}/attachment",
                                      f"refused a download: http://127.0.0.1:{port}/data.bin"])
                    self.assertEqual([p for p in files_holding(prefix.root, DOWNLOAD_MARK)
                                      if p != prefix.config_path], [])

                    # The engine's data is in the data directory, outside the
                    # server's storage; the cookie file where it always was.
                    cookies = os.path.join(prefix.data_dir, "cookies")
                    wait_until(lambda: os.path.isfile(cookies) and "nimbel_session" in read_text(cookies),
                               timeout=60, what="the cookie file")
                    self.assertEqual(sorted(os.listdir(os.path.join(prefix.data_dir, "storage"))), ["runtime"])
                    self.assertTrue(os.listdir(os.path.join(prefix.data_dir, "web-view")))
                finally:
                    shell.stop()
                self.assertEqual(sorted(os.listdir(os.path.join(prefix.data_dir, "storage"))), ["runtime"])
            with self.assertRaises(BlockingIOError):
                proxy.accept()
        finally:
            proxy.close()

    def test_the_web_process_is_sandboxed_where_bubblewrap_works_and_pages_load_where_not(self):
        expected_on = sandbox_works_here()
        with desktop() as (prefix, display, bus):
            fake = os.path.join(prefix.root, "fake-bin")
            os.makedirs(fake)
            with open(os.path.join(fake, "bwrap"), "w", encoding="ascii") as f:
                f.write("#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n")
            os.chmod(os.path.join(fake, "bwrap"), 0o755)
            path = os.environ.get("PATH", "/usr/bin:/bin")
            for name, env, on in (("system", {}, expected_on),
                                  ("refusing bubblewrap", {"PATH": fake + ":" + path}, False)):
                with self.subTest(name):
                    if os.path.exists(os.path.join(prefix.log_dir, "requests.log")):
                        os.remove(os.path.join(prefix.log_dir, "requests.log"))
                    shell = Shell(prefix, display, bus, extra_env=env)
                    try:
                        wait_until(lambda: "GET /" in prefix.requests(), timeout=90, what="the page to load")
                        web = wait_until(lambda: [p for p in descendants(shell.pid)
                                                  if comm(p).startswith("WebKitWebProces")],
                                         timeout=60, what="the web process")
                        lines = own_lines(shell.stderr())
                        off = [l for l in lines if l.startswith("the web process sandbox is off")]
                        if on:
                            self.assertEqual(off, [])
                            self.assertNotEqual(pid_namespace(web[0]), pid_namespace(shell.pid))
                        else:
                            self.assertEqual(len(off), 1, lines)
                            self.assertEqual(pid_namespace(web[0]), pid_namespace(shell.pid))
                    finally:
                        shell.stop()


# Downloads of made-up, padded addresses, started in a loop.
DOWNLOAD_FLOOD_PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Flood</title></head><body>
<script>
"use strict";
window.addEventListener("load", async () => {
    for (let i = 0; i < 30; ++i) {
        const a = document.createElement("a");
        a.href = "/pad-" + i + "?\\u001b]0;t\\u0007" + "x".repeat(1000);
        a.download = "f" + i;
        document.body.appendChild(a);
        a.click();
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
    await fetch("/report", {method: "POST", body: "clicked=30"});
});
</script></body></html>"""


class DownloadFloodTest(unittest.TestCase):
    def test_refused_downloads_in_a_loop_write_a_few_clipped_lines_and_then_their_count(self):
        with desktop({"page": DOWNLOAD_FLOOD_PAGE}) as (prefix, display, bus):
            shell = Shell(prefix, display, bus)
            try:
                wait_until(lambda: "clicked" in reports(prefix), timeout=90, what="the page's downloads")
                refused = lambda: [l for l in own_lines(shell.stderr()) if l.startswith("refused a download")]
                summary = re.compile(r"^refused a download: (\d+) more lines like this were left out in the last minute$")
                wait_until(lambda: any(summary.match(l) for l in refused()), timeout=150, what="the count of the others")
                lines = refused()
                self.assertEqual(len(lines), 6, lines)
                with open(prefix.port_file, encoding="ascii") as f:
                    port = int(f.read())
                head = f"refused a download: http://127.0.0.1:{port}/pad-"
                for line in lines[:5]:
                    self.assertTrue(line.startswith(head), line[:100])
                    self.assertTrue(line.endswith("\u2026"), line[-50:])
                    self.assertEqual(len(line), len("refused a download: ") + 200 + 1)
                count = int(summary.match(lines[5]).group(1))
                self.assertGreaterEqual(count, 1)
                self.assertLessEqual(count, 25)
                self.assertNotIn("\x1b", shell.stderr())
            finally:
                shell.stop()


@contextlib.contextmanager
def weston(runtime_dir, name="wl-nimbel"):
    """A headless weston whose socket is `name` in `runtime_dir`, in a
    process group of its own; yields the socket's path."""
    os.makedirs(runtime_dir, mode=0o700, exist_ok=True)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime_dir)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    log = open(os.path.join(runtime_dir, name + ".log"), "wb")
    process = subprocess.Popen(["weston", "--backend=headless-backend.so", "--use-pixman", "--socket=" + name,
                                "--idle-time=0"], env=env, stdin=subprocess.DEVNULL, stdout=log,
                               stderr=subprocess.STDOUT, start_new_session=True)
    path = os.path.join(runtime_dir, name)
    try:
        wait_until(lambda: os.path.exists(path) or process.poll() is not None, timeout=60, what="weston's socket")
        if process.poll() is not None:
            raise RuntimeError(f"weston exited with {process.returncode}")
        yield path
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=30)
        log.close()


class WaylandSandboxTest(unittest.TestCase):
    """A Wayland socket named by an absolute path: the sandboxed web process
    reaches it only where it lies in the runtime directory (and then under
    its relative name); elsewhere the sandbox stays off and the page loads
    all the same, where it used to take the shell down."""

    def test_an_absolute_socket_inside_the_runtime_directory_keeps_the_sandbox_one_outside_turns_it_off(self):
        sandbox_here = sandbox_works_here()
        outside_dir = tempfile.mkdtemp(prefix="nimbel-weston-")
        try:
            for name, inside in (("inside the runtime directory", True), ("outside it", False)):
                with self.subTest(name), desktop(display=False) as (prefix, _, bus), \
                        weston(prefix.runtime_dir if inside else outside_dir) as socket_path:
                    shell = Shell(prefix, None, bus, extra_env={"GDK_BACKEND": "wayland",
                                                               "WAYLAND_DISPLAY": socket_path})
                    try:
                        wait_until(lambda: "GET /" in prefix.requests() or shell.process.poll() is not None,
                                   timeout=90, what="the page to load")
                        self.assertIsNone(shell.process.poll(), shell.stderr())
                        web = wait_until(lambda: [p for p in descendants(shell.pid)
                                                  if comm(p).startswith("WebKitWebProces")],
                                         timeout=60, what="the web process")
                        off = [l for l in own_lines(shell.stderr()) if l.startswith("the web process sandbox is off")]
                        if inside and sandbox_here:
                            self.assertEqual(off, [])
                            self.assertNotEqual(pid_namespace(web[0]), pid_namespace(shell.pid))
                        else:
                            expected = ("the web process sandbox is off: bubblewrap cannot create the namespaces "
                                        "it needs here" if inside else
                                        f"the web process sandbox is off: the Wayland socket {socket_path} "
                                        "lies outside XDG_RUNTIME_DIR")
                            self.assertEqual(off, [expected])
                            self.assertEqual(pid_namespace(web[0]), pid_namespace(shell.pid))
                    finally:
                        shell.stop()
        finally:
            shutil.rmtree(outside_dir, ignore_errors=True)



class RuntimeDirectorySandboxTest(unittest.TestCase):
    """A runtime directory whose path the sandbox's proxy sockets or bus
    addresses cannot take (one of 80 bytes made WebKit abort the program, one
    with a space made bubblewrap fail): the sandbox stays off with one line
    and the page loads; one of 79 bytes keeps it."""

    def test_a_runtime_directory_too_long_for_the_sandbox_turns_it_off_and_the_page_loads(self):
        sandbox_here = sandbox_works_here()
        for length in (79, 80):
            with self.subTest(length=length), desktop() as (prefix, display, bus):
                base = os.path.join(prefix.root, "r")
                runtime = base + "x" * (length - len(base))
                os.makedirs(runtime, mode=0o700)
                self.assertEqual(len(runtime), length)
                shell = Shell(prefix, display, bus, extra_env={"XDG_RUNTIME_DIR": runtime})
                try:
                    wait_until(lambda: "GET /" in prefix.requests() or shell.process.poll() is not None,
                               timeout=90, what="the page to load")
                    web = wait_until(lambda: [p for p in descendants(shell.pid)
                                              if comm(p).startswith("WebKitWebProces")] or shell.process.poll(),
                                     timeout=60, what="the web process")
                    self.assertIsNone(shell.process.poll(), shell.stderr())
                    off = [l for l in own_lines(shell.stderr()) if l.startswith("the web process sandbox is off")]
                    if length == 80:
                        self.assertEqual(off, [f"the web process sandbox is off: the runtime directory {runtime} "
                                               "is too long for its sockets (80 bytes, at most 79)"])
                        self.assertEqual(pid_namespace(web[0]), pid_namespace(shell.pid))
                    elif sandbox_here:
                        self.assertEqual(off, [])
                        self.assertNotEqual(pid_namespace(web[0]), pid_namespace(shell.pid))
                    shell.signal(signal.SIGTERM)
                    self.assertEqual(shell.wait(timeout=60), 0)
                finally:
                    shell.stop()

if __name__ == "__main__":
    unittest.main()
