"""One shell per data directory, and a close that keeps the window reachable:
a second start while the first runs, a data directory held from another
session, and closing the window with and without a tray host."""

import contextlib
import fcntl
import glob
import os
import signal
import subprocess
import unittest

from harness import (TITLE, SessionBus, Shell, TrayHost, WindowManager, XWindows, close_until, desktop, group_members,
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
    def start_first(self, prefix, display, bus, args=(), extra_env=None):
        first = Shell(prefix, display, bus, args=args, extra_env=extra_env)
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

    def test_a_second_start_hands_over_before_any_toolkit_starts_even_with_no_display(self):
        # No display at all, where the toolkit could not start: the second
        # start asks the first before it would need one.
        for name, env in (("no DISPLAY", {}), ("no display of any kind", {"GDK_BACKEND": ""})):
            with self.subTest(name), desktop() as (prefix, display, bus):
                first, start = self.start_first(prefix, display, bus, args=["--hidden"])
                xw = XWindows(display)
                second = None
                try:
                    files_before = server_files(prefix)
                    second, second_log = second_start(prefix, None, bus, extra_env=env)
                    self.assertEqual(second.wait(timeout=60), 0, second.stderr())
                    self.assertEqual(own_lines(second.stderr()), [])
                    wait_until(lambda: mapped_windows(xw), timeout=30, what="the first window to show")
                    self.assertEqual(os.listdir(second_log), [], "the second start ran no server")
                    self.assertEqual(server_files(prefix), files_before)
                    self.assertIsNone(first.process.poll())
                    self.assertNotEqual(group_members(start["pgid"]), [])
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


PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
    <allow own="*"/></policy>
</busconfig>
"""


class BareSessionBus:
    """A session bus with no service directories: nothing is started by bus
    activation behind the test's back (xfconf installs activation files)."""

    def __init__(self, root):
        config = os.path.join(root, "bus.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(BUS_CONFIG.format(dir=root))
        self.process = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork", "--print-address=1",
                                         "--nopidfile"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon printed no address")

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.process.stdout.close()


class XfcePanel:
    """xfce4-panel with one systray plugin, whose tray owns
    org.kde.StatusNotifierWatcher; xfconfd started by hand beside it."""

    def __init__(self, prefix, display, bus):
        self.bus = bus
        config = os.path.join(prefix.root, "panel-config")
        channel_dir = os.path.join(config, "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(channel_dir, exist_ok=True)
        with open(os.path.join(channel_dir, "xfce4-panel.xml"), "w", encoding="utf-8") as f:
            f.write(PANEL_XML)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display.name,
               "DBUS_SESSION_BUS_ADDRESS": bus.address, "XDG_CONFIG_HOME": config, "HOME": prefix.home,
               "XDG_RUNTIME_DIR": prefix.runtime_dir, "XDG_CACHE_HOME": os.path.join(prefix.root, "panel-cache"),
               "NO_AT_BRIDGE": "1"}
        xfconfd = glob.glob("/usr/lib/*/xfce4/xfconf/xfconfd")[0]
        self.processes = [subprocess.Popen([xfconfd], env=env, start_new_session=True,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        wait_until(lambda: self._owned("org.xfce.Xfconf"), timeout=60, what="xfconfd")
        self.processes.append(subprocess.Popen(["xfce4-panel", "--disable-wm-check"], env=env, start_new_session=True,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(lambda: self._owned("org.kde.StatusNotifierWatcher"), timeout=60, what="the panel's tray")

    def _owned(self, name):
        r = subprocess.run(["gdbus", "call", "--address", self.bus.address, "--dest", "org.freedesktop.DBus",
                            "--object-path", "/org/freedesktop/DBus", "--method",
                            "org.freedesktop.DBus.NameHasOwner", name], capture_output=True, text=True)
        return "true" in r.stdout

    def items(self):
        """The items the panel's tray lists as registered."""
        r = subprocess.run(["gdbus", "call", "--address", self.bus.address, "--dest", "org.kde.StatusNotifierWatcher",
                            "--object-path", "/StatusNotifierWatcher", "--method",
                            "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                            "RegisteredStatusNotifierItems"], capture_output=True, text=True)
        return r.stdout if r.returncode == 0 else ""

    def close(self):
        for process in reversed(self.processes):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGTERM)
            process.wait(timeout=30)
        wait_until(lambda: not self._owned("org.kde.StatusNotifierWatcher"), timeout=30,
                   what="the panel's tray to go")


class RealPanelTest(unittest.TestCase):
    def test_a_panel_that_comes_after_the_shell_and_goes_and_comes_back(self):
        with desktop(bus=False) as (prefix, display, _):
            bus = BareSessionBus(prefix.root)
            shell = panel = None
            xw = XWindows(display)
            try:
                shell = Shell(prefix, display, bus)
                window = wait_until(lambda: mapped_windows(xw), what="the main window")[0]
                wait_until(lambda: "GET /" in prefix.requests(), what="the page")

                # The panel starts after the shell: the item shows in its tray.
                panel = XfcePanel(prefix, display, bus)
                # The indicator's path is made from the application identifier.
                item = "/org/ayatana/NotificationItem/ru_nimbel_desktop"
                wait_until(lambda: item in panel.items(), timeout=60, what="the item in the panel's tray")
                close_until(xw, window, lambda: not xw.is_mapped(window), what="the window to hide")

                # The panel goes: a second launch brings the window back, and
                # closing it now minimises it.
                panel.close()
                panel = None
                second, _ = second_start(prefix, display, bus)
                self.assertEqual(second.wait(timeout=60), 0, second.stderr())
                wait_until(lambda: xw.is_mapped(window), timeout=30, what="the window to come back")
                close_until(xw, window, lambda: xw.iconify_requested(window), what="the close to minimise")

                # The panel comes back: the item is listed again.
                panel = XfcePanel(prefix, display, bus)
                wait_until(lambda: item in panel.items(), timeout=60, what="the item in the restarted panel's tray")
                self.assertIsNone(shell.process.poll())
            finally:
                xw.close()
                if shell is not None:
                    shell.stop()
                if panel is not None:
                    panel.close()
                bus.close()


if __name__ == "__main__":
    unittest.main()
