"""A local server that stops on its own while the shell runs: the shell
notices at once, shows a page of its own, starts the server again on a new
port and follows it there (never polling or showing the old port again),
backs off and gives up when the server keeps failing, and still quits
cleanly in the middle of all that."""

import os
import signal
import socket
import subprocess
import threading
import unittest
import urllib.request

from harness import (TITLE, NotificationService, TrayHost, WindowManager, XWindows, clipboard_text,
                     close_until, desktop, group_members, own_lines, pid_alive, start_shell,
                     wait_running, wait_until)

# The shell's own pages have this background (light, as the desktop here
# prefers by default); the fixture's page is white.
OWN_PAGE = (0xf4, 0xf6, 0xf8)
OWN_PAGE_DARK = (0x15, 0x19, 0x1e)
# The given-up page's button.
RETRY_BUTTON = {"light": (0x1d, 0x4e, 0xd8), "dark": (0x2f, 0x6f, 0xe4)}


def served_start(prefix, number):
    """The fixture's start with this number once it has bound its port."""
    starts = [s for s in prefix.starts() if s["number"] == number]
    return starts[0] if starts and starts[0]["port"] else None


class Squatter:
    """Another program listening on a port the server had: records every
    connection made to it."""

    def __init__(self, port):
        self.connections = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        wait_until(lambda: self._bind(port), timeout=30, interval=0.01, what=f"port {port} to be free")
        self.sock.listen(16)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _bind(self, port):
        try:
            self.sock.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.close()

    def close(self):
        self.sock.close()


def main_window(xw):
    return wait_until(lambda: [w for w in xw.find(TITLE) if xw.is_mapped(w)], timeout=90, what="the main window")[0]


def settled_picture(xw, window):
    """The window's content once two looks in a row agree (drawing done)."""
    previous = [None]

    def look():
        try:
            now = xw.picture(window)
        except Exception:  # not drawn yet
            return None
        same = now == previous[0]
        previous[0] = now
        return now if same else None
    return wait_until(look, timeout=60, interval=0.3, what="the window's content to settle")


def shows_own_page(xw, window, background=OWN_PAGE):
    try:
        return xw.colour(window, 20, 20) == background
    except Exception:  # not drawn yet
        return False


class Picture:
    """A window's content as (red, green, blue) pixels."""

    def __init__(self, xw, window, data=None):
        self.width, self.height = xw.size(window)
        self.data = data if data is not None else xw.picture(window)

    def pixel(self, x, y):
        at = (y * self.width + x) * 4
        return self.data[at + 2], self.data[at + 1], self.data[at]

    def where(self, colour):
        """The centre of the pixels of exactly this colour, or None."""
        xs, ys = [], []
        for y in range(0, self.height, 2):
            for x in range(0, self.width, 2):
                if self.pixel(x, y) == colour:
                    xs.append(x)
                    ys.append(y)
        return (sum(xs) // len(xs), sum(ys) // len(ys)) if xs else None


def luminance(colour):
    """Relative luminance, as the contrast rules of WCAG define it."""
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in colour)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def text_contrast(picture):
    """The page's panel colour (the commonest in the middle third of the
    window, where the text is), and the contrast of the text drawn on it:
    its pixel that differs most from the panel."""
    counts = {}
    region = [(x, y) for y in range(picture.height // 3, 2 * picture.height // 3)
              for x in range(picture.width // 4, 3 * picture.width // 4)]
    for x, y in region:
        colour = picture.pixel(x, y)
        counts[colour] = counts.get(colour, 0) + 1
    panel = max(counts, key=counts.get)
    return panel, max(contrast(panel, colour) for colour in counts)


class ServerRestartTest(unittest.TestCase):
    def test_a_server_that_stops_is_started_again_and_followed_to_its_new_port(self):
        # The new server takes its time to listen, so that the window's own
        # page and the loop's responsiveness meanwhile can be seen; once
        # longer than the 20 s between polls, so that a poll still aimed at
        # the old port would reach the squatter there.
        ends = (("killed", signal.SIGKILL, "[sidecar] nimbel-server was killed by signal 9 (SIGKILL)", 22),
                ("exit status 1", None, "[sidecar] nimbel-server exited with status 1", 4))
        for name, sig, line, listen_delay in ends:
            fixture = {"later_starts": {"port_mode": "late", "listen_delay": listen_delay}}
            with self.subTest(name), desktop(fixture) as (prefix, display, bus):
                shell = start_shell(prefix, display, bus)
                xw = XWindows(display)
                squatter = None
                try:
                    first = wait_running(shell, lambda: served_start(prefix, 1), "the first server")
                    old = first["port"]
                    wait_running(shell, lambda: {"GET /", "GET /api/tray-status"} <= set(prefix.requests_on(old)),
                            "the first page and poll")
                    window = main_window(xw)
                    self.assertFalse(shows_own_page(xw, window))

                    if sig is not None:
                        os.kill(first["pid"], sig)
                    else:
                        urllib.request.urlopen(f"http://127.0.0.1:{old}/exit-now?status=1", timeout=10).close()
                    wait_running(shell, lambda: not pid_alive(first["pid"]), "the first server to be gone")
                    # Someone else takes the old port at once.
                    squatter = Squatter(old)

                    wait_running(shell, lambda: shows_own_page(xw, window), "the window's own page")
                    second = wait_running(shell, lambda: served_start(prefix, 2), "the server's second start")
                    new = second["port"]
                    self.assertNotEqual(new, old)
                    self.assertFalse(pid_alive(first["pid"]))
                    # The restart's readiness wait leaves the loop free: a
                    # close request is handled while the new server is not
                    # listening yet (with no tray host here, by minimising).
                    self.assertNotIn("GET /", prefix.requests_on(new))
                    close_until(xw, window, lambda: not xw.is_mapped(window) or xw.iconify_requested(window),
                                "the window to hide or minimise during the restart")

                    wait_running(shell, lambda: {"GET /", "GET /api/tray-status"} <= set(prefix.requests_on(new)),
                            "the new server's page and poll")
                    self.assertEqual(squatter.connections, 0, "the old port was polled or shown")
                    self.assertIn(line, own_lines(shell.stderr()))
                    self.assertEqual(own_lines(shell.stderr()).count(line), 1)
                    self.assertFalse(os.path.exists(os.path.join(prefix.data_dir, "release-notified")),
                                     "the old port's answers reached the alert rules")

                    shell.signal(signal.SIGTERM)
                    self.assertEqual(shell.wait(timeout=60), 0)
                    wait_until(lambda: not group_members(second["pgid"]), timeout=30, what="the new server to stop")
                    self.assertFalse(os.path.exists(prefix.port_file))
                    self.assertEqual(squatter.connections, 0)
                finally:
                    if squatter:
                        squatter.close()
                    xw.close()
                    shell.stop()

    def test_a_server_that_keeps_failing_is_given_up_after_five_starts(self):
        with desktop({"later_starts": {"exit_at_start": 1}}) as (prefix, display, bus):
            host = TrayHost(bus)
            shell = start_shell(prefix, display, bus)
            xw = XWindows(display)
            try:
                host.wait_for_item()
                first = wait_running(shell, lambda: served_start(prefix, 1), "the first server")
                wait_running(shell, lambda: "GET /api/tray-status" in prefix.requests_on(first["port"]), "the first poll")
                normal = wait_running(shell, lambda: host.item_property("IconName"), "the tray picture")
                window = main_window(xw)

                os.kill(first["pid"], signal.SIGKILL)
                # Meanwhile the window says the server is being restarted.
                wait_running(shell, lambda: shows_own_page(xw, window), "the window's restarting page")
                restarting = settled_picture(xw, window)
                gave_up = "[sidecar] nimbel-server could not be started again; not trying any more"
                wait_running(shell, lambda: gave_up in own_lines(shell.stderr()), "the shell to give up", timeout=180)

                starts = prefix.starts()
                self.assertEqual(len(starts), 6, "one start and five failed restarts")
                # The pauses before the restarts grow: 1, 2, 4, 8, 16 s (each
                # failed start takes a moment of its own on top).
                gaps = [b["at"] - a["at"] for a, b in zip(starts[1:], starts[2:])]
                for gap, pause in zip(gaps, (2, 4, 8, 16)):
                    self.assertGreaterEqual(gap, pause - 0.25, gaps)
                self.assertEqual(own_lines(shell.stderr()).count("[sidecar] nimbel-server exited with status 1"), 5)

                # ...and then that it gave up: another page of its own.
                wait_running(shell, lambda: shows_own_page(xw, window) and xw.picture(window) != restarting,
                        "the window's page about giving up")
                wait_running(shell, lambda: host.item_property("IconName") != normal, "the problem picture")
                for s in starts:
                    wait_until(lambda: not group_members(s["pgid"]), timeout=30, what="a failed server's group")

                # Quitting still works, and nothing was started meanwhile.
                host.click("Выход")
                self.assertEqual(shell.wait(timeout=60), 0)
                self.assertEqual(len(prefix.starts()), 6)
                self.assertFalse(os.path.exists(prefix.port_file))
                self.assertFalse(os.path.exists(prefix.pid_file))
            finally:
                xw.close()
                shell.stop()
                host.close()

    def test_a_restart_that_never_answers_is_stopped_after_30_s_and_tried_again(self):
        # The restarted server reports no port and ignores SIGTERM, with a
        # child in its group that ignores it too.
        fixture = {"later_starts": {"port_mode": "none", "ignore_sigterm": True, "child": True}}
        with desktop(fixture) as (prefix, display, bus):
            shell = start_shell(prefix, display, bus)
            xw = XWindows(display)
            try:
                first = wait_running(shell, lambda: served_start(prefix, 1), "the first server")
                wait_running(shell, lambda: "GET /" in prefix.requests_on(first["port"]), "the first page")
                window = main_window(xw)
                os.kill(first["pid"], signal.SIGKILL)
                second = wait_running(shell, lambda: served_start(prefix, 2), "the second start")
                third = wait_running(shell, lambda: served_start(prefix, 3), "the third start", timeout=120)
                # 30 s of waiting, the 1.5 s grace, then the 2 s pause.
                self.assertGreaterEqual(third["at"] - second["at"], 30 + 1.5 + 2 - 0.5)
                wait_until(lambda: not group_members(second["pgid"]), timeout=30, what="the second server's group")
                self.assertIn("[sidecar] nimbel-server was killed by signal 9 (SIGKILL)", own_lines(shell.stderr()))
                # The loop still answers: a close request is handled.
                close_until(xw, window, lambda: not xw.is_mapped(window) or xw.iconify_requested(window),
                            "the window to hide or minimise")

                shell.signal(signal.SIGTERM)
                self.assertEqual(shell.wait(timeout=60), 0)
                for s in prefix.starts():
                    wait_until(lambda: not group_members(s["pgid"]), timeout=30, what="a server's group to end")
                self.assertFalse(os.path.exists(prefix.port_file))
            finally:
                xw.close()
                shell.stop()

    def test_quitting_during_a_pause_or_a_restart_stops_whatever_runs(self):
        cases = (
            # The first restart fails; the quit comes in the 2 s pause after it.
            ("pause", {"later_starts": {"exit_at_start": 1}}, 2),
            # The restarted server never reports a port; the quit comes while
            # the shell waits for it, and its group (with a child that ignores
            # SIGTERM) is stopped.
            ("readiness wait", {"later_starts": {"port_mode": "none", "child": True}}, 2),
        )
        for name, fixture, starts_before_quit in cases:
            with self.subTest(name), desktop(fixture) as (prefix, display, bus):
                shell = start_shell(prefix, display, bus)
                try:
                    first = wait_running(shell, lambda: served_start(prefix, 1), "the first server")
                    wait_running(shell, lambda: "GET /" in prefix.requests_on(first["port"]), "the first page")
                    os.kill(first["pid"], signal.SIGKILL)
                    wait_running(shell, lambda: len(prefix.starts()) >= starts_before_quit, "the restart")
                    if name == "pause":
                        wait_running(shell, lambda: own_lines(shell.stderr()).count(
                            "[sidecar] nimbel-server exited with status 1") == 1, "the failed restart")
                    shell.signal(signal.SIGTERM)
                    self.assertEqual(shell.wait(timeout=60), 0)
                    for s in prefix.starts():
                        wait_until(lambda: not group_members(s["pgid"]), timeout=30, what="a server's group to end")
                        if "child_pid" in s:
                            self.assertFalse(pid_alive(s["child_pid"]))
                    self.assertEqual(len(prefix.starts()), starts_before_quit, "a server was started after quitting")
                    self.assertFalse(os.path.exists(prefix.port_file))
                    self.assertFalse(os.path.exists(prefix.pid_file))
                finally:
                    shell.stop()


class Spoofer:
    """Another program listening on a port the server still has: it answers
    like the server would, with problems of its own making, and records
    every connection and every byte it is sent."""

    BODY = ('{"has_problems": true, "problem_domains": ["spoofed.example"], "last_new_problem_at": "X", '
            '"notifications_sound_enabled": true, "release": null}')

    def __init__(self, port):
        self.connections = 0
        self.received = b""
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.settimeout(5)
            try:
                data = conn.recv(65536)
                self.received += data
                if data:
                    body = self.BODY.encode()
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                 + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            except OSError:
                pass
            conn.close()

    def close(self):
        self.sock.close()


class LostPortTest(unittest.TestCase):
    def test_a_server_that_loses_its_port_to_another_program_is_stopped_and_started_again(self):
        # The server lives on but closes its listener, and another program
        # listens on its port at once. The next poll, or the window's next
        # load of the server's page (here a page that reloads itself every
        # second), finds the port not the server's: nothing is sent there,
        # the shell says so once and the server is stopped and started again.
        reloading = "<html><body>fixture<script>setTimeout(() => location.reload(), 1000)</script></body></html>"
        line_head = "[sidecar] nimbel-server no longer holds its port"
        for name, page in (("found by the poll", None), ("found by the window's load", reloading)):
            fixture = {"later_starts": {"close_listener": False}}
            if page:
                fixture["page"] = page
            with self.subTest(name), desktop(fixture) as (prefix, display, bus):
                service = NotificationService(bus, os.path.join(prefix.root, "notify.log"))
                shell = start_shell(prefix, display, bus)
                spoofer = None
                try:
                    first = wait_running(shell, lambda: served_start(prefix, 1), "the first server")
                    old = first["port"]
                    wait_running(shell, lambda: {"GET /", "GET /api/tray-status"} <= set(prefix.requests_on(old)),
                            "the first page and poll")

                    prefix.set_fixture(dict(fixture, close_listener=True))
                    wait_until(lambda: os.path.exists(os.path.join(prefix.log_dir, "listener-closed")),
                               timeout=30, what="the server to close its listener")
                    spoofer = Spoofer(old)

                    second = wait_running(shell, lambda: served_start(prefix, 2), "the server's second start")
                    new = second["port"]
                    wait_running(shell, lambda: {"GET /", "GET /api/tray-status"} <= set(prefix.requests_on(new)),
                            "the new server's page and poll")
                    self.assertFalse(pid_alive(first["pid"]), "the server that lost its port lives on")
                    lines = [line for line in own_lines(shell.stderr()) if line.startswith(line_head)]
                    self.assertEqual(lines, [f"{line_head} {old} (no listener of its own there, or another "
                                             "program's); stopping it"])
                    self.assertEqual(spoofer.received, b"", "the other program was sent a request")
                    self.assertEqual(spoofer.connections, 0)
                    self.assertFalse([call for call in service.calls() if "spoofed.example" in call])
                    self.assertFalse(os.path.exists(os.path.join(prefix.data_dir, "release-notified")))
                finally:
                    if spoofer:
                        spoofer.close()
                    shell.stop()
                    service.close()


class OwnPagesTest(unittest.TestCase):
    def test_the_pages_in_both_schemes_a_retry_and_one_notification(self):
        # Every start after the first fails at once; the shell gives up
        # after five, and the given-up page's button starts it again.
        schemes = (("light", {}, OWN_PAGE), ("dark", {"GTK_THEME": "Adwaita:dark"}, OWN_PAGE_DARK))
        for scheme, env, background in schemes:
            with self.subTest(scheme), desktop({"later_starts": {"exit_at_start": 1}}) as (prefix, display, bus):
                notifications = NotificationService(bus, os.path.join(prefix.root, "notify.log"))
                shell = start_shell(prefix, display, bus, extra_env=env)
                xw = XWindows(display)
                try:
                    first = wait_running(shell, lambda: served_start(prefix, 1), "the first server")
                    wait_running(shell, lambda: "GET /" in prefix.requests_on(first["port"]), "the first page")
                    window = main_window(xw)
                    os.kill(first["pid"], signal.SIGKILL)

                    wait_running(shell, lambda: shows_own_page(xw, window, background), f"the {scheme} restarting page")
                    restarting = Picture(xw, window, settled_picture(xw, window))
                    self.assertEqual(restarting.pixel(20, 20), background)
                    panel, text = text_contrast(restarting)
                    self.assertGreaterEqual(text, 7, f"text on {panel}")
                    if scheme == "light":
                        self.assertGreater(luminance(background), 0.8)
                    else:
                        self.assertLess(luminance(background), 0.05)

                    gave_up = "[sidecar] nimbel-server could not be started again; not trying any more"
                    wait_running(shell, lambda: gave_up in own_lines(shell.stderr()), "the shell to give up", timeout=180)
                    button = wait_running(shell, lambda: shows_own_page(xw, window, background) and
                                     Picture(xw, window).where(RETRY_BUTTON[scheme]), "the given-up page's button")
                    stopped = Picture(xw, window, settled_picture(xw, window))
                    self.assertNotEqual(stopped.data, restarting.data)
                    panel, text = text_contrast(stopped)
                    self.assertGreaterEqual(text, 7, f"text on {panel}")
                    self.assertGreaterEqual(contrast(RETRY_BUTTON[scheme], (255, 255, 255)), 4.5)

                    # One notification says so, under the display name.
                    calls = wait_running(shell, lambda: notifications.calls(), "the give-up notification")
                    self.assertEqual(len(calls), 1, calls)
                    self.assertIn(TITLE, calls[0])
                    self.assertIn("Мониторинг сертификатов остановлен", calls[0])
                    self.assertEqual(len(prefix.starts()), 6)

                    # The button, clicked: the next start is made at once and
                    # this time the server answers and is shown.
                    prefix.set_fixture({})
                    subprocess.run(["xdotool", "mousemove", "--window", str(window.id), str(button[0]),
                                    str(button[1]), "click", "1"],
                                   env=dict(os.environ, DISPLAY=display.name), check=True, timeout=30)
                    again = wait_running(shell, lambda: served_start(prefix, 7), "the start the button asked for")
                    wait_running(shell, lambda: "GET /" in prefix.requests_on(again["port"]), "the new server's page")
                    wait_running(shell, lambda: not shows_own_page(xw, window, background), "the server's page shown")
                    self.assertEqual(len(notifications.calls()), 1, "one notification for one give-up")

                    shell.signal(signal.SIGTERM)
                    self.assertEqual(shell.wait(timeout=60), 0)
                finally:
                    xw.close()
                    shell.stop()
                    notifications.close()


    def test_the_given_up_page_shows_the_servers_last_lines_as_text(self):
        # Every later start writes seven lines to its standard error (markup,
        # a script, a terminal escape, Cyrillic) and exits with status 3.
        lines = [f"строка {n}: <b>не разметка</b> <script>document.title = 'ran'</script> \x1b[31m&amp;"
                 for n in range(1, 8)]
        printed = "".join(line + "\n" for line in lines).encode("utf-8").decode("latin-1")
        fixture = {"later_starts": {"print": [["stderr", printed]], "exit_after_print": 3}}
        with desktop(fixture) as (prefix, display, bus):
            wm = WindowManager(display, prefix.home)
            shell = start_shell(prefix, display, bus)
            xw = XWindows(display)
            try:
                first = wait_running(shell, lambda: served_start(prefix, 1), "the first server")
                wait_running(shell, lambda: "GET /" in prefix.requests_on(first["port"]), "the first page")
                window = wait_until(lambda: [w for w in xw.find(TITLE) if xw.is_mapped(w) and xw.wm_state(w) == 1],
                                    timeout=90, what="the managed main window")[0]
                os.kill(first["pid"], signal.SIGKILL)
                gave_up = "[sidecar] nimbel-server could not be started again; not trying any more"
                wait_running(shell, lambda: gave_up in own_lines(shell.stderr()), "the shell to give up", timeout=180)
                wait_running(shell, lambda: Picture(xw, window).where(RETRY_BUTTON["light"]), "the given-up page")

                # The page's text as a user takes it: select all, copy.
                env = dict(os.environ, DISPLAY=display.name)
                shown = [""]

                def copied():
                    subprocess.run(["xdotool", "windowactivate", "--sync", str(window.id)], env=env, check=False,
                                   timeout=30)
                    subprocess.run(["xdotool", "mousemove", "--window", str(window.id), "10", "10", "click", "1",
                                    "key", "--clearmodifiers", "ctrl+a", "ctrl+c"], env=env, check=True, timeout=30)
                    shown[0] = clipboard_text(display)
                    return "Сервер завершил работу с кодом 3." in shown[0] and "строка 7" in shown[0]
                wait_running(shell, copied, "the given-up page's text on the clipboard")
                text = shown[0]
                # The last five, as the relay wrote them: markup as text, the
                # escape made visible.
                relayed = [line.replace("\x1b", "\\x1b") for line in lines]
                for line in relayed[2:]:
                    self.assertIn(line, text.splitlines())
                for line in relayed[:2]:
                    self.assertNotIn(line, text)
                self.assertNotIn("\x1b", text)

                shell.signal(signal.SIGTERM)
                self.assertEqual(shell.wait(timeout=60), 0)
            finally:
                xw.close()
                shell.stop()
                wm.close()


if __name__ == "__main__":
    unittest.main()
