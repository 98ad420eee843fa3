"""One shell per data directory, and a close that keeps the window reachable:
a second start while the first runs, a data directory held from another
session, and closing the window with and without a tray host."""

import fcntl
import os
import signal
import unittest

from harness import (TITLE, SessionBus, Shell, TrayHost, WindowManager, XWindows, desktop, group_members,
                     own_lines, wait_until)


def mapped_windows(xw):
    return [w for w in xw.find(TITLE) if xw.is_mapped(w)]


def second_start(prefix, display, bus, args=(), extra_env=None):
    """A second shell on the same prefix and data directory, whose server (if
    it ever started one) would log to a directory of its own."""
    log_dir = os.path.join(prefix.root, "second-fixture-log")
    os.makedirs(log_dir, exist_ok=True)
    env = {"NIMBEL_FIXTURE_LOG": log_dir}
    env.update(extra_env or {})
    second = Shell(prefix, display, bus, args=args, extra_env=env, name="second-shell")
    return second, log_dir


def close_until(xw, window, predicate, what, timeout=60):
    """Sends close requests until `predicate` holds: under a bare Xvfb GTK
    now and then drops a WM_DELETE_WINDOW from another client."""
    def resend_and_check():
        if predicate():
            return True
        xw.request_close(window)
        try:
            return wait_until(predicate, timeout=5, what=what)
        except AssertionError:
            return False
    wait_until(resend_and_check, timeout=timeout, what=what)


def data_dir_entries(prefix):
    return sorted(os.listdir(prefix.data_dir))


def server_files(prefix):
    """The shared files a second server would delete or rewrite: each one's
    inode and content."""
    files = {}
    for path in (prefix.port_file, prefix.pid_file):
        with open(path, "rb") as f:
            files[path] = (os.fstat(f.fileno()).st_ino, f.read())
    return files


class SecondStartTest(unittest.TestCase):
    def start_first(self, prefix, display, bus, args=()):
        first = Shell(prefix, display, bus, args=args)
        start = prefix.server_start()
        wait_until(lambda: os.path.exists(prefix.port_file), what="the first server's port file")
        wait_until(lambda: "GET /" in prefix.requests(), what="the first window's page")
        return first, start

    def test_a_second_start_shows_the_hidden_window_of_the_first_with_the_launch_token(self):
        # On X11 GTK takes either token as the window's startup id.
        cases = [("DESKTOP_STARTUP_ID", "launcher-1234_TIME5678"),
                 ("XDG_ACTIVATION_TOKEN", "token-from-the-compositor")]
        for variable, token in cases:
            with self.subTest(variable=variable), desktop() as (prefix, display, bus):
                first, start = self.start_first(prefix, display, bus, args=["--hidden"])
                xw = XWindows(display)
                second = None
                try:
                    self.assertEqual(mapped_windows(xw), [])
                    files_before = server_files(prefix)

                    second, second_log = second_start(prefix, display, bus, extra_env={variable: token})
                    self.assertEqual(second.wait(timeout=60), 0, second.stderr())
                    self.assertEqual(own_lines(second.stderr()), [])
                    window = wait_until(lambda: mapped_windows(xw), timeout=30, what="the first window to show")[0]
                    # The launcher's startup sequence is ended under its own id.
                    wait_until(lambda: any(m.startswith("remove:") and f'ID={token}' in m.replace('"', "")
                                           for m in xw.startup_messages()),
                               timeout=30, what="the launch token's startup sequence to end")
                    self.assertEqual(len(xw.find(TITLE)), 1, "the second start opened no window")

                    self.assertEqual(os.listdir(second_log), [], "the second start ran no server")
                    self.assertEqual(server_files(prefix), files_before)
                    self.assertEqual(group_members(start["pgid"]) != [], True, "the first server runs on")
                    self.assertIsNone(first.process.poll())
                finally:
                    xw.close()
                    if second is not None:
                        second.stop()
                    first.stop()

    def test_a_second_start_with_hidden_changes_nothing(self):
        with desktop() as (prefix, display, bus):
            first, start = self.start_first(prefix, display, bus)
            xw = XWindows(display)
            try:
                window = wait_until(lambda: mapped_windows(xw), what="the main window")[0]
                # No tray host here: the close asks to minimise the window,
                # which stays mapped on a display with no window manager.
                close_until(xw, window, lambda: xw.iconify_requested(window), what="the close to minimise")
                files_before = server_files(prefix)

                second, second_log = second_start(prefix, display, bus, args=["--hidden"])
                self.assertEqual(second.wait(timeout=60), 0, second.stderr())
                self.assertEqual(own_lines(second.stderr()), [])
                self.assertEqual(os.listdir(second_log), [], "the second start ran no server")
                self.assertEqual(server_files(prefix), files_before)
                self.assertEqual(len(xw.find(TITLE)), 1)
                self.assertIsNone(first.process.poll())
                self.assertNotEqual(group_members(start["pgid"]), [])

                first.signal(signal.SIGTERM)
                self.assertEqual(first.wait(timeout=30), 0)
            finally:
                xw.close()
                first.stop()

    def test_a_data_directory_held_from_another_session_refuses_the_start(self):
        # Another session: the first shell answers on a bus this start cannot
        # see. And a lock held by some other program, with nobody on the bus.
        for case in ("first shell on another bus", "lock held by another program"):
            with self.subTest(case=case), desktop() as (prefix, display, bus):
                other_bus = SessionBus().__enter__()
                holder = first = None
                try:
                    if case.startswith("first shell"):
                        first, _ = self.start_first(prefix, display, other_bus)
                        before = server_files
                    else:
                        os.makedirs(prefix.data_dir, mode=0o700)
                        holder = os.open(prefix.data_dir, os.O_RDONLY | os.O_DIRECTORY)
                        fcntl.flock(holder, fcntl.LOCK_EX)
                        before = data_dir_entries
                    state_before = before(prefix)

                    second, second_log = second_start(prefix, display, bus)
                    self.assertEqual(second.wait(timeout=60), 101)
                    self.assertEqual(own_lines(second.stderr()),
                                     ["another instance uses the data directory: " + prefix.data_dir +
                                      " is locked and no instance answers on this session bus"])
                    self.assertEqual(os.listdir(second_log), [], "no server was started")
                    self.assertEqual(before(prefix), state_before)
                    if first is not None:
                        self.assertIsNone(first.process.poll(), "the first shell runs on")
                finally:
                    if holder is not None:
                        os.close(holder)
                    if first is not None:
                        first.stop()
                    other_bus.__exit__()


class CloseWithoutTrayTest(unittest.TestCase):
    def test_close_minimises_without_a_tray_host_and_hides_with_one(self):
        with desktop() as (prefix, display, bus):
            wm = WindowManager(display, prefix.home)
            shell = Shell(prefix, display, bus)
            xw = XWindows(display)
            host = None
            try:
                window = wait_until(lambda: [w for w in mapped_windows(xw) if xw.wm_state(w) == 1],
                                    what="the managed main window")[0]
                start = prefix.server_start()

                # No tray host: closing minimises.
                close_until(xw, window, lambda: xw.wm_state(window) == 3, what="the window to be minimised")
                self.assertIsNone(shell.process.poll())

                # A second launch brings it back.
                second, _ = second_start(prefix, display, bus)
                self.assertEqual(second.wait(timeout=60), 0, second.stderr())
                wait_until(lambda: xw.wm_state(window) == 1 and xw.is_mapped(window), timeout=30,
                           what="the window to come back")

                # A tray host appears: closing hides the window again.
                host = TrayHost(bus)
                host.wait_for_item()
                close_until(xw, window, lambda: not xw.is_mapped(window), what="the window to hide")
                self.assertNotEqual(xw.wm_state(window), 3, "hidden, not minimised")
                self.assertNotEqual(group_members(start["pgid"]), [])
            finally:
                xw.close()
                shell.stop()
                if host is not None:
                    host.close()
                wm.close()


if __name__ == "__main__":
    unittest.main()
