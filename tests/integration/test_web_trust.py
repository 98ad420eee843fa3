"""What a page of the server can no longer do inside the shell: fill the disk,
reach any other service, keep its web process's memory or the window's page
from coming back, and speak.

The shell, its server and the test's listeners run in a network namespace
of their own holding only the loopback device, with a name server of the
test's on 127.0.0.1: an address outside 127.0.0.0/8 is routed nowhere
there, and a host name is looked up only with that name server, so nothing
a page tries can leave the machine. The X server and the session bus stay
outside, reached through their sockets' paths: an X server in a namespace
of its own could take a display number another one holds outside."""

import contextlib

import ctypes
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import test_restart
from harness import Shell, XWindows, desktop, own_lines, wait_running, wait_until

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000


LIBC = ctypes.CDLL(None, use_errno=True)


def set_network(fd):
    if LIBC.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


class PrivateNetwork:
    """A network namespace with only the loopback device up, which this
    thread enters for what it starts or binds there (`entered`); this
    process's mount namespace has /etc/resolv.conf name 127.0.0.1."""

    def __init__(self):
        self.host = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        if LIBC.unshare(CLONE_NEWNET | CLONE_NEWNS) != 0:
            raise OSError(ctypes.get_errno(), "unshare")
        try:
            prepare_private_network()
            self.private = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        finally:
            set_network(self.host)

    @contextlib.contextmanager
    def entered(self):
        set_network(self.private)
        try:
            yield
        finally:
            set_network(self.host)


def prepare_private_network():
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    resolv = tempfile.NamedTemporaryFile("w", prefix="nimbel-resolv-", suffix=".conf", delete=False)
    resolv.write("nameserver 127.0.0.1\noptions timeout:2 attempts:1\n")
    resolv.close()
    subprocess.run(["mount", "--bind", resolv.name, "/etc/resolv.conf"], check=True)
    os.unlink(resolv.name)  # the mount keeps the file
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def private_network():
    """The private network, or why there is none."""
    if os.geteuid() != 0:
        return None, "needs root for a network namespace of its own"
    try:
        return PrivateNetwork(), None
    except (OSError, subprocess.CalledProcessError) as e:
        return None, f"no network namespace of its own: {e}"


NETWORK, NO_PRIVATE_NETWORK = private_network()


def confined_shell(*args, **kwargs):
    """The shell under test, started in the private network."""
    with NETWORK.entered():
        return Shell(*args, **kwargs)


def private_listeners(*args, **kwargs):
    with NETWORK.entered():
        return Listeners(*args, **kwargs)


def reports(prefix):
    out = {}
    for line in prefix.requests():
        if line.startswith("POST /report "):
            name, _, value = line[len("POST /report "):].partition("=")
            out[name] = json.loads(value)
    return out


def running(shell, predicate, what, timeout=90):
    return wait_running(shell, predicate, what, timeout)


class Listeners:
    """TCP listeners on free ports of 127.0.0.1 and 127.0.0.2, and a name
    server on 127.0.0.1:53 (UDP and TCP) that answers nothing; each records
    whatever reaches it."""

    def __init__(self, tcp=(("other-port", ("127.0.0.1", 0)), ("other-address", ("127.0.0.2", 0)),
                            ("name-server-tcp", ("127.0.0.1", 53))), name_server=True):
        self.seen = []
        self.lock = threading.Lock()
        self.sockets = []
        self.ports = {}
        for name, address in tcp:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(address)
            except OSError:
                s.close()
                self.close()
                raise
            s.listen(16)
            self.ports[name] = s.getsockname()[1]
            self.sockets.append(s)
            threading.Thread(target=self._accept, args=(name, s), daemon=True).start()
        if name_server:
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind(("127.0.0.1", 53))
            self.sockets.append(u)
            threading.Thread(target=self._receive, args=("name-server-udp", u), daemon=True).start()

    @classmethod
    def on(cls, address):
        """One TCP listener on `address` alone; None while it is taken."""
        try:
            with NETWORK.entered():
                return cls(tcp=(("listener", address),), name_server=False)
        except OSError:
            return None

    def _record(self, name, data):
        with self.lock:
            self.seen.append((name, data[:200]))

    def _accept(self, name, s):
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            conn.settimeout(5)
            try:
                data = conn.recv(4096)
            except OSError:
                data = b""
            self._record(name, data)
            conn.close()

    def _receive(self, name, s):
        while True:
            try:
                data, _ = s.recvfrom(4096)
            except OSError:
                return
            self._record(name, data)

    def recorded(self):
        with self.lock:
            return list(self.seen)

    def close(self):
        for s in self.sockets:
            s.close()


# The server's page: its own style, script, picture, a same-origin fetch and
# WebSocket; then each kind of load and connection towards each target, all
# at once, each settled or given up after 8 s. A same-origin beacon comes
# last, after every cross-origin beacon was queued.
CONFINED_PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Confined</title>
<link rel=stylesheet href="/style.css">
@HINTS@
</head><body><p id=styled>confined</p>
<script src="/script.js"></script>
<script>
"use strict";
const TARGETS = @TARGETS@;
function report(name, value) {
    return fetch("/report", {method: "POST", body: name + "=" + JSON.stringify(value)});
}
function settle(promise) {
    return Promise.race([promise, new Promise(resolve => setTimeout(() => resolve("timeout"), 8000))]);
}
function element(tag, attributes) {
    return new Promise(resolve => {
        const e = document.createElement(tag);
        e.onload = () => resolve("loaded");
        e.onerror = () => resolve("error");
        Object.assign(e, attributes);
        document.body.appendChild(e);
    });
}
function socketTo(url) {
    return new Promise(resolve => {
        let s;
        try { s = new WebSocket(url); } catch (e) { resolve("threw " + e.name); return; }
        s.onmessage = m => { resolve("message " + m.data); s.close(); };
        s.onerror = () => resolve("error");
        s.onclose = () => resolve("closed");
    });
}
function events(url) {
    return new Promise(resolve => {
        const s = new EventSource(url);
        s.onopen = () => { resolve("open"); s.close(); };
        s.onerror = () => { resolve("error"); s.close(); };
    });
}
function xhr(url) {
    return new Promise(resolve => {
        const r = new XMLHttpRequest();
        r.open("GET", url);
        r.onload = () => resolve("loaded");
        r.onerror = () => resolve("error");
        r.send();
    });
}
function kinds(base) {
    const wsBase = base.replace(/^http/, "ws");
    return {
        image: () => element("img", {src: base + "/image"}),
        script: () => element("script", {src: base + "/script"}),
        style: () => element("link", {rel: "stylesheet", href: base + "/style"}),
        frame: () => element("iframe", {src: base + "/frame"}),
        fetch: () => fetch(base + "/fetch", {method: "POST", mode: "no-cors", body: "secret"})
            .then(() => "answered", () => "error"),
        xhr: () => xhr(base + "/xhr"),
        websocket: () => socketTo(wsBase + "/ws"),
        eventsource: () => events(base + "/events"),
        beacon: () => Promise.resolve(navigator.sendBeacon(base + "/beacon", "secret")),
    };
}
async function run() {
    const same = {};
    same.style = getComputedStyle(document.getElementById("styled")).color;
    same.script = window.scriptRan === true;
    same.image = await settle(element("img", {src: "/picture.svg"}));
    same.fetch = await settle(fetch("/same-fetch", {method: "POST", body: "ok"}).then(r => r.status, () => "error"));
    same.websocket = await settle(socketTo("ws://" + location.host + "/ws"));
    await report("same", same);
    const cross = {};
    const pending = [];
    for (const [name, base] of TARGETS) {
        for (const [kind, attempt] of Object.entries(kinds(base))) {
            pending.push(settle(attempt()).then(result => { cross[name + " " + kind] = result; }));
        }
    }
    await Promise.all(pending);
    await report("cross", cross);
    navigator.sendBeacon("/beacon-done", "done");
}
run();
</script></body></html>"""

SAME_ORIGIN_RESPONSES = {
    "/style.css": {"body": "#styled { color: rgb(1, 2, 3); }", "headers": [["Content-Type", "text/css"]]},
    "/script.js": {"body": "window.scriptRan = true;", "headers": [["Content-Type", "text/javascript"]]},
    "/picture.svg": {"body": '<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"></svg>',
                     "headers": [["Content-Type", "image/svg+xml"]]},
}


@unittest.skipIf(NO_PRIVATE_NETWORK, NO_PRIVATE_NETWORK)
class ConfinementTest(unittest.TestCase):
    def test_the_page_reaches_its_own_server_only(self):
        listeners = private_listeners()
        try:
            targets = [
                ["other-port", f"http://127.0.0.1:{listeners.ports['other-port']}"],
                ["other-address", f"http://127.0.0.2:{listeners.ports['other-address']}"],
                # Routed nowhere here, and looked up with the test's name server.
                ["outside-address", "http://203.0.113.9"],
                ["outside-name", "http://tracker.example.com"],
            ]
            hints = "\n".join(f'<link rel={rel} href="{base}/">' for _, base in targets
                              for rel in ("preconnect", "dns-prefetch", "prefetch"))
            page = CONFINED_PAGE.replace("@TARGETS@", json.dumps(targets)).replace("@HINTS@", hints)
            with desktop({"page": page, "responses": SAME_ORIGIN_RESPONSES}) as (prefix, display, bus):
                shell = confined_shell(prefix, display, bus)
                try:
                    same = running(shell, lambda: reports(prefix).get("same"), "the page's own loads")
                    self.assertEqual(same, {"style": "rgb(1, 2, 3)", "script": True, "image": "loaded",
                                            "fetch": 204, "websocket": "message hello from the server"})
                    cross = running(shell, lambda: reports(prefix).get("cross"), "the cross-origin attempts",
                                    timeout=120)
                    running(shell, lambda: any(r.startswith("POST /beacon-done") for r in prefix.requests()),
                            "the last beacon")
                    self.assertEqual(len(cross), 4 * 9, cross)
                    # Nothing the page tried answered it...
                    for name, result in cross.items():
                        self.assertIn(result, ("error", "closed", "timeout", True, False), name)
                    # ...and nothing reached a listener or the name server.
                    self.assertEqual(sorted({name for name, _ in listeners.recorded()}), [], listeners.recorded())
                    # The server itself saw only the page's own requests.
                    self.assertFalse([r for r in prefix.requests() if "secret" in r])

                    # The server stops and is started again on another port:
                    # the page there reaches that port and not the old one,
                    # where a listener now waits.
                    old = prefix.starts()[-1]
                    os.kill(old["pid"], signal.SIGKILL)
                    old_port = wait_until(lambda: Listeners.on(("127.0.0.1", old["port"])), timeout=60,
                                          what="the old port to be free")
                    try:
                        page = CONFINED_PAGE.replace("@TARGETS@", json.dumps(
                            [["old-port", f"http://127.0.0.1:{old['port']}"]])).replace("@HINTS@", "")
                        prefix.set_fixture({"page": page, "responses": SAME_ORIGIN_RESPONSES})
                        new = running(shell, lambda: test_restart.served_start(prefix, 2), "the server's restart")
                        self.assertNotEqual(new["port"], old["port"])
                        running(shell, lambda: any(r.startswith("POST /beacon-done")
                                                   for r in prefix.requests_on(new["port"])),
                                "the page at the new port", timeout=120)
                        again = [r for r in prefix.requests_on(new["port"]) if r.startswith("POST /report same=")]
                        self.assertEqual(len(again), 1, again)
                        self.assertEqual(json.loads(again[0].split("=", 1)[1])["websocket"],
                                         "message hello from the server")
                        self.assertEqual(old_port.recorded(), [])
                    finally:
                        old_port.close()

                    # A quit ends the web process with no line about it, and
                    # the engine took every bound the shell set.
                    shell.signal(signal.SIGTERM)
                    self.assertEqual(shell.wait(timeout=60), 0)
                    self.assertFalse([line for line in shell.stderr().splitlines()
                                      if "CRITICAL" in line or "web process ended" in line], shell.stderr())
                finally:
                    shell.stop()
        finally:
            listeners.close()


def tree_size(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_blocks * 512
            except OSError:
                pass
    return total


MIB = 1 << 20

# Stores 5 MiB values of random bytes in IndexedDB (Blobs with @BLOBS@
# true) until refused, at most 400 MiB, with a cookie and a local-storage
# item beside them.
STORING_PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Storing</title></head><body><script>
"use strict";
const BLOBS = @BLOBS@;
function report(name, value) {
    return fetch("/report", {method: "POST", body: name + "=" + JSON.stringify(value)});
}
function opened() {
    return new Promise((resolve, reject) => {
        const r = indexedDB.open("fill", 1);
        r.onupgradeneeded = () => r.result.createObjectStore("values");
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => reject(r.error);
    });
}
function put(db, key, value) {
    return new Promise((resolve, reject) => {
        const t = db.transaction("values", "readwrite");
        t.objectStore("values").put(value, key);
        t.oncomplete = () => resolve();
        t.onerror = () => reject(t.error);
        t.onabort = () => reject(t.error || new Error("aborted"));
    });
}
function randomValue(size) {
    const bytes = new Uint8Array(size);
    for (let at = 0; at < size; at += 65536) crypto.getRandomValues(bytes.subarray(at, at + 65536));
    return BLOBS ? new Blob([bytes]) : bytes;
}
async function run() {
    document.cookie = "kept=yes; max-age=86400; path=/";
    localStorage.setItem("mark", "x".repeat(1000));
    let stored = 0, refusal = null;
    try {
        const db = await opened();
        for (let i = 0; i < 80 && refusal === null; ++i) {
            try {
                await put(db, i, randomValue(5 << 20));
                stored += 5 << 20;
            } catch (e) {
                refusal = String(e && (e.name || e.message) || e);
            }
        }
    } catch (e) {
        refusal = "open: " + String(e && e.name);
    }
    await report(BLOBS ? "blobs" : "stored", {stored: stored, refusal: refusal});
}
run();
</script></body></html>"""

# Says what it finds, then goes on to /next.
LOOKING_PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Looking</title></head><body><script>
"use strict";
indexedDB.databases().then(list => list.map(d => d.name), e => "error " + e.name).then(databases =>
    fetch("/report", {method: "POST", body: "looked=" + JSON.stringify(
        {cookie: document.cookie, mark: localStorage.getItem("mark"), databases: databases})}))
    .then(() => { location.href = "/next"; });
</script></body></html>"""

PAST_BOUND = "the window's stored data is past 128 MiB; ending its web process and removing the data"


def stored_size(web_view):
    """What the web view stores, its HTTP cache left out."""
    return sum(tree_size(os.path.join(web_view, name)) for name in os.listdir(web_view) if name != "WebKitCache")


@unittest.skipIf(NO_PRIVATE_NETWORK, NO_PRIVATE_NETWORK)
class StoredDataTest(unittest.TestCase):
    def test_storing_is_bounded_and_an_old_origins_data_goes_at_the_next_start(self):
        with desktop({"page": STORING_PAGE.replace("@BLOBS@", "false")}) as (prefix, display, bus):
            web_view = os.path.join(prefix.data_dir, "web-view")
            shell = confined_shell(prefix, display, bus)
            try:
                stored = running(shell, lambda: reports(prefix).get("stored"), "the page to store", timeout=300)
                size = stored_size(web_view)
                print(f"stored {stored['stored'] / MIB:.0f} MiB before {stored['refusal']}; "
                      f"web-view holds {size / MIB:.1f} MiB", flush=True)
                self.assertIsNotNone(stored["refusal"], "storing was never refused")
                self.assertLessEqual(stored["stored"], 60 * MIB)
                self.assertLess(size, 100 * MIB)
                first_port = prefix.starts()[-1]["port"]
            finally:
                shell.stop()
            self.assertGreater(stored_size(web_view), 5 * MIB, "the first start's data is on disk")

            # The next start, on another port: the page finds the server's
            # cookie and nothing the old origin stored, whose data goes.
            # Then it goes on to a page that stores Blobs, which the quota
            # does not count.
            blobs = STORING_PAGE.replace("@BLOBS@", "true")
            prefix.set_fixture({"page": LOOKING_PAGE, "responses": {"/next": {"body": blobs}}})
            shell = confined_shell(prefix, display, bus, name="second")
            try:
                looked = running(shell, lambda: reports(prefix).get("looked"), "the second start's page")
                self.assertNotEqual(prefix.starts()[-1]["port"], first_port)
                self.assertEqual(looked, {"cookie": "kept=yes", "mark": None, "databases": []})
                running(shell, lambda: PAST_BOUND in own_lines(shell.stderr()), "the stored data's bound",
                        timeout=300)
                prefix.set_fixture({"page": LOOKING_PAGE, "responses": {"/next": {"body": "<p>next</p>"}}})
                running(shell, lambda: "GET /next" in prefix.requests()[-3:], "the page loaded again")
                running(shell, lambda: stored_size(web_view) < 5 * MIB, "the stored data to go")
                self.assertNotIn("blobs", reports(prefix), "the Blobs were all stored")
                self.assertEqual(own_lines(shell.stderr()).count(PAST_BOUND), 1)
                self.assertIn("the window's web process ended (ended by the shell); loading the page again",
                              own_lines(shell.stderr()))
            finally:
                shell.stop()


def web_processes(root_pid):
    """The pids of the WebKit web processes among the descendants of root_pid."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
            with open(f"/proc/{entry}/comm", encoding="utf-8", errors="replace") as f:
                comm = f.read().strip()
        except OSError:
            continue
        parent = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(parent, []).append((int(entry), comm))
    found, queue = [], [root_pid]
    while queue:
        for pid, comm in children.get(queue.pop(), []):
            queue.append(pid)
            if comm.startswith("WebKitWebProces"):
                found.append(pid)
    return found


# Holds on to 64 MiB more every 50 ms, up to 1.6 GiB, once it has said so.
ALLOCATING_PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Allocating</title></head><body><script>
"use strict";
const kept = [];
fetch("/report", {method: "POST", body: "allocating=true"}).then(() => {
    const timer = setInterval(() => {
        if (kept.length >= 25) { clearInterval(timer); return; }
        kept.push(new Uint8Array(64 << 20).fill(kept.length + 1));
    }, 50);
});
</script></body></html>"""

PLAIN_PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Plain</title></head><body><script>
fetch("/report", {method: "POST", body: "plain=true"});
</script></body></html>"""


def page_loads(prefix):
    return sum(1 for r in prefix.requests() if r == "GET /")


def end_lines(shell):
    return [line for line in own_lines(shell.stderr()) if line.startswith("the window's web process ended")]


@unittest.skipIf(NO_PRIVATE_NETWORK, NO_PRIVATE_NETWORK)
class WebProcessEndTest(unittest.TestCase):
    def test_past_the_memory_limit_and_killed_the_page_comes_back(self):
        with desktop({"page": ALLOCATING_PAGE}) as (prefix, display, bus):
            shell = confined_shell(prefix, display, bus)
            try:
                running(shell, lambda: "allocating" in reports(prefix), "the allocating page")
                prefix.set_fixture({"page": PLAIN_PAGE})
                running(shell, lambda: end_lines(shell), "the web process to end past its limit", timeout=120)
                self.assertEqual(end_lines(shell), [
                    "the window's web process ended (exceeded its memory limit); loading the page again"])
                running(shell, lambda: "plain" in reports(prefix), "the page loaded again")
                self.assertEqual(page_loads(prefix), 2)

                # Killed from outside, as the OOM killer would.
                prefix.set_fixture({"page": PLAIN_PAGE.replace("plain=", "after-kill=")})
                for pid in running(shell, lambda: web_processes(shell.pid), "the web process"):
                    os.kill(pid, signal.SIGKILL)
                running(shell, lambda: "after-kill" in reports(prefix), "the page loaded after the kill")
                self.assertEqual(end_lines(shell)[1:],
                                 ["the window's web process ended (crashed); loading the page again"])
            finally:
                shell.stop()

    def test_a_page_that_ends_its_process_at_every_load_is_not_loaded_for_ever(self):
        with desktop({"page": ALLOCATING_PAGE}) as (prefix, display, bus):
            shell = confined_shell(prefix, display, bus)
            xw = XWindows(display)
            try:
                window = test_restart.main_window(xw)
                running(shell, lambda: len(end_lines(shell)) >= 3, "three ends", timeout=240)
                running(shell, lambda: test_restart.shows_own_page(xw, window), "the shell's own page")
                loads = page_loads(prefix)
                self.assertEqual(loads, 3)
                self.assertEqual(end_lines(shell), [
                    "the window's web process ended (exceeded its memory limit); loading the page again",
                    "the window's web process ended (exceeded its memory limit); loading the page again",
                    "the window's web process ended (exceeded its memory limit); it ended 3 times within 60 s, "
                    "not loading the page again"])
                time.sleep(3.0)  # let a wrong reload arrive
                self.assertEqual(page_loads(prefix), loads)

                # Its button loads the server's page again.
                prefix.set_fixture({"page": PLAIN_PAGE})
                button = running(shell, lambda: test_restart.Picture(xw, window).where(
                    test_restart.RETRY_BUTTON["light"]), "the own page's button")
                subprocess.run(["xdotool", "mousemove", "--window", str(window.id), str(button[0]),
                                str(button[1]), "click", "1"],
                               env=dict(os.environ, DISPLAY=display.name), check=True, timeout=30)
                running(shell, lambda: "plain" in reports(prefix), "the server's page after the button")
                running(shell, lambda: not test_restart.shows_own_page(xw, window), "the server's page shown")
            finally:
                xw.close()
                shell.stop()


# Speaks as soon as it loads, with no input, and says what became of it.
SPEAKING_PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Speaking</title></head><body><script>
"use strict";
function report(name, value) {
    return fetch("/report", {method: "POST", body: name + "=" + JSON.stringify(value)});
}
if (!("speechSynthesis" in window)) {
    report("speech", "absent");
} else {
    const u = new SpeechSynthesisUtterance("Testing, one, two, three, four, five.");
    u.lang = "en-US";
    u.onstart = () => report("speech-event", "start");
    u.onerror = e => report("speech-event", "error " + e.error);
    u.onend = () => report("speech-end", true);
    speechSynthesis.speak(u);
    setTimeout(() => report("speech", {speaking: speechSynthesis.speaking, pending: speechSynthesis.pending}), 3000);
}
</script></body></html>"""


@unittest.skipIf(NO_PRIVATE_NETWORK, NO_PRIVATE_NETWORK)
class SpeechTest(unittest.TestCase):
    def test_no_utterance_starts_hidden_or_shown(self):
        for args in (("--hidden",), ()):
            with self.subTest(args=args), desktop({"page": SPEAKING_PAGE}) as (prefix, display, bus):
                shell = confined_shell(prefix, display, bus, args=args)
                try:
                    speech = running(shell, lambda: reports(prefix).get("speech"), "the speaking page")
                    # The engine starts an utterance well within the 3 s
                    # the page waits (where the API is there at all).
                    self.assertNotIn("speech-event", reports(prefix))
                    self.assertEqual(speech, "absent")
                finally:
                    shell.stop()


if __name__ == "__main__":
    unittest.main()
