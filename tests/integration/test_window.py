"""The main window's keys in the real program, pressed as a user presses them
(xdotool through XTEST, under openbox): Ctrl+Q ends the program by the
tray's quit path, Ctrl+W closes the window as its close button does, F5 and
Ctrl+R reload the server's page."""

import os
import subprocess
import unittest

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


if __name__ == "__main__":
    unittest.main()
