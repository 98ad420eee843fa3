"""The main window's keys in the real program, pressed as a user presses them
(xdotool through XTEST, under openbox): Ctrl+Q ends the program by the
tray's quit path, Ctrl+W closes the window as its close button does, F5 and
Ctrl+R reload the server's page; the mouse's back and forward buttons, Ctrl
with the wheel, and the find bar."""

import os
import subprocess
import unittest
import urllib.parse

from harness import (Shell, TrayHost, WindowManager, XWindows, desktop, group_members, own_lines, wait_until)


def press(display, window, keys):
    """Focuses the window as a user would (the window manager activates it)
    and presses `keys` there."""
    env = dict(os.environ, DISPLAY=display.name)
    subprocess.run(["xdotool", "windowactivate", "--sync", str(window.id)], env=env, check=False, timeout=30)
    subprocess.run(["xdotool", "key", "--clearmodifiers", keys], env=env, check=True, timeout=30)


def press_until(display, window, keys, predicate, what, timeout=90):
    """Presses `keys` until `predicate` holds: the window manager may hand
    the focus over a moment after it says the window is active."""
    def press_and_check():
        if predicate():
            return True
        press(display, window, keys)
        try:
            return wait_until(predicate, timeout=10, what=what)
        except AssertionError:
            return False
    wait_until(press_and_check, timeout=timeout, what=what)


def managed_main_window(xw):
    return wait_until(lambda: [w for w in xw.find() if xw.is_mapped(w) and xw.wm_state(w) == 1], timeout=90,
                      what="the managed main window")[0]


class KeyboardTest(unittest.TestCase):
    def test_reload_keys_load_the_page_again(self):
        with desktop() as (prefix, display, bus):
            wm = WindowManager(display, prefix.home)
            shell = Shell(prefix, display, bus)
            xw = XWindows(display)
            try:
                window = managed_main_window(xw)
                start = prefix.server_start()
                port = wait_until(lambda: (prefix.starts() or [{}])[0].get("port"), what="the server's port")
                wait_until(lambda: "GET /" in prefix.requests_on(port), what="the first page")
                for keys in ("F5", "ctrl+r"):
                    before = prefix.requests_on(port).count("GET /")
                    press_until(display, window, keys, lambda: prefix.requests_on(port).count("GET /") > before,
                                what=f"{keys} to reload the page")
                self.assertIsNone(shell.process.poll())
                self.assertNotEqual(group_members(start["pgid"]), [])
            finally:
                xw.close()
                shell.stop()
                wm.close()

    def test_ctrl_w_closes_as_the_close_button_and_ctrl_q_quits_as_the_tray_does(self):
        for with_tray in (False, True):
            with self.subTest(tray_host=with_tray), desktop() as (prefix, display, bus):
                wm = WindowManager(display, prefix.home)
                host = TrayHost(bus) if with_tray else None
                shell = Shell(prefix, display, bus)
                xw = XWindows(display)
                try:
                    if host:
                        host.wait_for_item()
                    window = managed_main_window(xw)
                    start = prefix.server_start()

                    if with_tray:
                        press_until(display, window, "ctrl+w", lambda: not xw.is_mapped(window),
                                    what="Ctrl+W to hide the window")
                        self.assertNotEqual(xw.wm_state(window), 3, "hidden, not minimised")
                        host.click("Открыть окно")
                        wait_until(lambda: xw.is_mapped(window) and xw.wm_state(window) == 1, timeout=60,
                                   what="the window to come back")
                    else:
                        press_until(display, window, "ctrl+w", lambda: xw.wm_state(window) == 3,
                                    what="Ctrl+W to minimise")
                        subprocess.run(["xdotool", "windowactivate", "--sync", str(window.id)],
                                       env=dict(os.environ, DISPLAY=display.name), check=False, timeout=30)
                        wait_until(lambda: xw.wm_state(window) == 1, timeout=60, what="the window to come back")
                    self.assertIsNone(shell.process.poll(), "closing is no quit")

                    press_until(display, window, "ctrl+q", lambda: shell.process.poll() is not None,
                                what="Ctrl+Q to end the program")
                    self.assertEqual(shell.wait(timeout=60), 0, shell.stderr()[-2000:])
                    # As the tray's quit: the server's group is stopped and
                    # its files are gone.
                    self.assertEqual(group_members(start["pgid"]), [])
                    self.assertFalse(os.path.exists(prefix.port_file))
                    self.assertFalse(os.path.exists(prefix.pid_file))
                    self.assertEqual([line for line in own_lines(shell.stderr()) if "error" in line.lower()], [])
                finally:
                    xw.close()
                    shell.stop()
                    if host:
                        host.close()
                    wm.close()


# A fixture page that tells its server what it sees: each time it is shown,
# each change of its viewport's size, each selection and each key it gets.
REPORTING_PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Fixture</title></head>
<body style="margin:0"><a href="/second" style="display:block;font-size:60px">next</a>
<p>an apple</p><p>Apple pie</p><div style="height:4000px"></div>
<script>
const report = what => fetch('/report?' + what);
addEventListener('pageshow', () => report('shown=' + location.pathname));
addEventListener('resize', () => report('size=' + innerWidth + 'x' + innerHeight));
document.addEventListener('selectionchange', () => {
    const text = getSelection().toString();
    if (text) report('selected=' + encodeURIComponent(text));
});
addEventListener('keydown', e => report('key=' + encodeURIComponent(e.key)));
</script></body></html>"""


class MouseAndFindTest(unittest.TestCase):
    def test_side_buttons_ctrl_wheel_and_the_find_bar(self):
        fixture = {"page": REPORTING_PAGE, "responses": {"/second": {"body": REPORTING_PAGE}}}
        with desktop(fixture) as (prefix, display, bus):
            wm = WindowManager(display, prefix.home)
            shell = Shell(prefix, display, bus)
            xw = XWindows(display)
            env = dict(os.environ, DISPLAY=display.name)
            try:
                window = managed_main_window(xw)
                port = wait_until(lambda: (prefix.starts() or [{}])[0].get("port"), what="the server's port")

                def reports(kind):
                    prefix_ = f"GET /report?{kind}="
                    return [urllib.parse.unquote(r[len(prefix_):]) for r in prefix.requests_on(port)
                            if r.startswith(prefix_)]

                def mouse(*actions):
                    subprocess.run(["xdotool", "mousemove", "--window", str(window.id), "400", "300", *actions],
                                   env=env, check=True, timeout=30)

                wait_until(lambda: reports("shown") == ["/"], timeout=90, what="the first page")
                subprocess.run(["xdotool", "mousemove", "--window", str(window.id), "40", "30", "click", "1"],
                               env=env, check=True, timeout=30)
                wait_until(lambda: reports("shown") == ["/", "/second"], what="the second page")
                # The side buttons: back, then forward.
                mouse("click", "8")
                wait_until(lambda: reports("shown") == ["/", "/second", "/"], what="the back button's step")
                mouse("click", "9")
                wait_until(lambda: reports("shown") == ["/", "/second", "/", "/second"],
                           what="the forward button's step")
                self.assertEqual(reports("key"), [], "the page saw keys")

                # Ctrl and the wheel: a notch a zoom step (110 %, then 100 %
                # and 90 %), which the page sees as a narrower or wider
                # viewport; Ctrl+0 is 100 % again.
                width, height = xw.size(window)

                def viewport_width_near(level):
                    def check():
                        sizes = reports("size")
                        return sizes and abs(int(sizes[-1].split("x")[0]) - width / level) <= 2
                    return check
                mouse("keydown", "ctrl", "click", "4", "keyup", "ctrl")
                wait_until(viewport_width_near(1.1), timeout=30, what="Ctrl and a notch up to zoom in")
                mouse("keydown", "ctrl", "click", "--repeat", "2", "5", "keyup", "ctrl")
                wait_until(viewport_width_near(0.9), timeout=30, what="Ctrl and two notches down to zoom out")
                press_until(display, window, "ctrl+0", viewport_width_near(1.0), what="Ctrl+0 to reset the zoom")

                # Ctrl+F: the find bar takes room under the page and the
                # keyboard; what is typed there is searched for, not given
                # to the page; Enter goes on to the next match; Escape gives
                # the room and the keyboard back to the page.
                def viewport_height(check):
                    sizes = reports("size")
                    return bool(sizes) and check(int(sizes[-1].split("x")[1]))
                press_until(display, window, "ctrl+f", lambda: viewport_height(lambda h: h < height),
                            what="Ctrl+F to open the find bar")
                keys_before = len(reports("key"))
                subprocess.run(["xdotool", "type", "--delay", "40", "apple"], env=env, check=True, timeout=30)
                wait_until(lambda: "apple" in reports("selected"), timeout=30, what="the first match")
                found = len(reports("selected"))
                subprocess.run(["xdotool", "key", "Return"], env=env, check=True, timeout=30)
                wait_until(lambda: reports("selected")[found:] == ["Apple"], timeout=30, what="the next match")
                self.assertEqual(len(reports("key")), keys_before, "the page got the find bar's keys")
                subprocess.run(["xdotool", "key", "Escape"], env=env, check=True, timeout=30)
                wait_until(lambda: viewport_height(lambda h: h == height), timeout=30, what="the find bar to close")
                subprocess.run(["xdotool", "key", "k"], env=env, check=True, timeout=30)
                wait_until(lambda: reports("key")[keys_before:] == ["k"], timeout=30,
                           what="the page to get the first key typed after the find bar")
                self.assertIsNone(shell.process.poll())
            finally:
                xw.close()
                shell.stop()
                wm.close()


if __name__ == "__main__":
    unittest.main()
