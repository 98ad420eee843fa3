"""The instance on the session bus: a bus that goes away under a running
shell, shells of two data directories on one bus, a data directory removed
under a running shell, a desktop that quits the application through its
exported action, and a second start that comes before the first has its
bus name."""

import contextlib
import fcntl
import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import threading
import time
import unittest

from harness import (IDENTIFIER, TITLE, Prefix, RestartableBus, Shell, XWindows, close_until, desktop, group_members, own_lines,
                     sound_to_file, wait_until)
from test_instance import mapped_windows, second_start

OBJECT_PATH = "/" + IDENTIFIER.replace(".", "/")


def data_dir_key(data_dir):
    return hashlib.sha256(os.fsencode(os.path.realpath(data_dir))).hexdigest()[:32]


def instance_name(prefix):
    """The application id of the prefix's shell, its name on the bus."""
    return IDENTIFIER if prefix.default_data_dir else f"{IDENTIFIER}.d{data_dir_key(prefix.data_dir)}"


def object_path(name):
    return "/" + name.replace(".", "/")


def lock_file(prefix):
    return os.path.join(prefix.runtime_dir, f"nimbel-instance-{data_dir_key(prefix.data_dir)}.lock")


class Bus:
    """Calls on a bus through a connection of its own for each call."""

    def __init__(self, address):
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        self.address = address

    def call(self, destination, path, interface, method, args=None, reply_type=None, timeout_ms=10000):
        Gio = self.Gio
        connection = Gio.DBusConnection.new_for_address_sync(
            self.address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        try:
            reply = connection.call_sync(destination, path, interface, method, args,
                                         self.GLib.VariantType.new(reply_type) if reply_type else None,
                                         Gio.DBusCallFlags.NO_AUTO_START, timeout_ms, None)
            return reply.unpack() if reply is not None else None
        finally:
            connection.close_sync(None)

    def owner(self, name):
        try:
            return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                             self.GLib.Variant("(s)", (name,)), "(s)")[0]
        except self.GLib.Error:
            return None
        except Exception:
            # The bus itself is not there (yet).
            return None

    def quit_through(self, how, destination, path):
        """Asks the application to quit as a desktop does: through its
        exported actions or the application interface."""
        V = self.GLib.Variant
        try:
            if how == "org.gtk.Actions":
                self.call(destination, path, "org.gtk.Actions", "Activate", V("(sava{sv})", ("quit", [], {})))
            else:
                self.call(destination, path, "org.freedesktop.Application", "ActivateAction",
                          V("(sava{sv})", ("quit", [], {})))
        except self.GLib.Error as error:
            # The reply may not make it out before the process ends.
            if "NoReply" not in str(error) and "Disconnected" not in str(error):
                raise


def utf8_property(xw, window, name):
    try:
        prop = window.get_full_property(xw.d.intern_atom(name), xw.UTF8)
    except xw.GONE:
        return None
    if prop is None:
        return None
    value = prop.value
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)


def window_pid(xw, window):
    from Xlib import Xatom
    prop = window.get_full_property(xw.NET_WM_PID, Xatom.CARDINAL)
    return None if prop is None else int(prop.value[0])


def bus_identity(xw, window):
    return {name: utf8_property(xw, window, name)
            for name in ("_GTK_APPLICATION_ID", "_GTK_UNIQUE_BUS_NAME", "_GTK_APPLICATION_OBJECT_PATH")}


def start_ready(prefix, display, bus, args=(), name="shell"):
    # A sound device, so the shell has nothing to say about that.
    sound_to_file(prefix.home, os.path.join(prefix.root, "alert.wav"))
    shell = Shell(prefix, display, bus, args=args, name=name)
    wait_until(lambda: os.path.exists(prefix.port_file) or shell.process.poll() is not None,
               what="the server's port file")
    wait_until(lambda: "GET /" in prefix.requests() or shell.process.poll() is not None, what="the window's page")
    if shell.process.poll() is not None:
        raise AssertionError("the shell ended: " + shell.stderr())
    return shell


def check_quit_cleanly(test, shell, prefix, start):
    test.assertEqual(shell.wait(timeout=60), 0, shell.stderr())
    wait_until(lambda: group_members(start["pgid"]) == [], timeout=30, what="the server's group to end")
    test.assertFalse(os.path.exists(prefix.port_file))


class BusRestartTest(unittest.TestCase):
    # The session bus's end is the session's end: one line, the server's
    # group stopped and its files removed, status 0; a bus back at the same
    # address gets nothing of the old shell, and the next start works.
    def test_the_end_of_the_bus_ends_the_shell_in_order_and_the_next_start_runs(self):
        with desktop(bus=False) as (prefix, display, _):
            bus = RestartableBus(prefix.root)
            calls = Bus(bus.address)
            shell = None
            try:
                shell = start_ready(prefix, display, bus, args=["--hidden"])
                start = prefix.server_start()
                wait_until(lambda: calls.owner(IDENTIFIER), what="the application's name")

                bus.kill()
                bus.start()
                self.assertEqual(shell.wait(timeout=60), 0, shell.stderr())
                self.assertEqual(own_lines(shell.stderr()), ["lost the connection to the session bus; stopping"])
                wait_until(lambda: group_members(start["pgid"]) == [], timeout=30, what="the server's group to end")
                self.assertFalse(os.path.exists(prefix.port_file))
                self.assertIsNone(calls.owner(IDENTIFIER) or None)

                # The next start, on the bus that came back, runs.
                shell = start_ready(prefix, display, bus, args=["--hidden"], name="again")
                again = wait_until(lambda: prefix.starts()[1:], what="the second server")[-1]
                self.assertNotEqual(again["pid"], start["pid"])
                owner = wait_until(lambda: calls.owner(IDENTIFIER), what="the name on the new bus")
                calls.quit_through("org.gtk.Actions", owner, OBJECT_PATH)
                check_quit_cleanly(self, shell, prefix, again)
            finally:
                if shell is not None:
                    shell.stop()
                bus.close()


def resident_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class ActivateFloodTest(unittest.TestCase):
    # A same-user flood of Activate calls with long tokens: the shell keeps
    # at most one raise pending, so its memory stays flat and a quit asked
    # right after is acted on at once. The figures are printed; the bounds
    # asserted are generous.
    CALLS = 50000

    def test_a_flood_of_activate_calls_keeps_memory_flat_and_the_quit_prompt(self):
        from gi.repository import Gio, GLib
        with desktop() as (prefix, display, bus):
            shell = start_ready(prefix, display, bus, args=["--hidden"])
            try:
                start = prefix.server_start()
                calls = Bus(bus.address)
                owner = wait_until(lambda: calls.owner(instance_name(prefix)), what="the instance's name")
                before = resident_kib(shell.pid)
                connection = Gio.DBusConnection.new_for_address_sync(
                    bus.address,
                    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                    None, None)
                answered = [0]

                def done(source, result, _):
                    try:
                        source.call_finish(result)
                    except GLib.Error:
                        pass
                    answered[0] += 1

                began = time.monotonic()
                for i in range(self.CALLS):
                    token = f"{i:08d}" + "x" * 4000
                    connection.call(owner, object_path(instance_name(prefix)), "org.freedesktop.Application", "Activate",
                                    GLib.Variant("(a{sv})", ({"activation-token": GLib.Variant("s", token)},)),
                                    None, Gio.DBusCallFlags.NO_AUTO_START, 120000, None, done, None)
                context = GLib.MainContext.default()
                while answered[0] < self.CALLS and time.monotonic() - began < 300:
                    context.iteration(True)
                flooded = time.monotonic() - began
                after = resident_kib(shell.pid)
                connection.close_sync(None)
                self.assertEqual(answered[0], self.CALLS)
                self.assertIsNone(shell.process.poll())

                asked = time.monotonic()
                shell.signal(signal.SIGTERM)
                self.assertEqual(shell.wait(timeout=60), 0, shell.stderr())
                quit_delay = time.monotonic() - asked
                print(f"\n{self.CALLS} Activate calls in {flooded:.1f} s; resident {before} KiB before, "
                      f"{after} KiB after; SIGTERM to exit {quit_delay * 1000:.0f} ms")
                self.assertLess(after - before, 64 * 1024, "the shell grew during the flood")
                self.assertLess(quit_delay, 20, "the quit waited for the flood")
                wait_until(lambda: group_members(start["pgid"]) == [], timeout=30, what="the server's group to end")
                self.assertEqual(own_lines(shell.stderr()), [])
            finally:
                shell.stop()


class StartDuringQuitTest(unittest.TestCase):
    # A quitting shell gives its names up before anything else; a start
    # meanwhile finds nobody to hand over to, waits for the directory and
    # runs once the quitting shell is gone (never exits 0 with nothing run).
    def test_a_start_during_a_quit_waits_for_the_directory_and_runs(self):
        with desktop({"ignore_sigterm": True}) as (prefix, display, bus):
            first = start_ready(prefix, display, bus, args=["--hidden"])
            second = None
            try:
                start = prefix.server_start()
                calls = Bus(bus.address)
                wait_until(lambda: calls.owner(instance_name(prefix)), what="the instance's name")
                first.signal(signal.SIGTERM)
                # The server ignores SIGTERM: the quit takes its 1.5 s grace,
                # the names are gone long before.
                wait_until(lambda: calls.owner(instance_name(prefix)) is None, timeout=30,
                           what="the quitting shell to give its name up")
                self.assertIsNone(first.process.poll(), "the quit was over before the test could start")
                second = Shell(prefix, display, bus, args=["--hidden"], name="second")
                self.assertEqual(first.wait(timeout=60), 0, first.stderr())
                again = wait_until(lambda: prefix.starts()[1:], timeout=90, what="the second start's server")[-1]
                self.assertNotEqual(again["pid"], start["pid"])
                self.assertIsNone(second.process.poll(), second.stderr())
                owner = wait_until(lambda: calls.owner(instance_name(prefix)), what="the second start's name")
                calls.quit_through("org.gtk.Actions", owner, object_path(instance_name(prefix)))
                self.assertEqual(second.wait(timeout=60), 0, second.stderr())
                self.assertEqual(own_lines(second.stderr()), [])
            finally:
                first.stop()
                if second is not None:
                    second.stop()


class TwoDataDirectoriesTest(unittest.TestCase):
    def test_each_start_reaches_the_instance_of_its_own_data_directory(self):
        with desktop() as (prefix, display, bus):
            other = Prefix(own_xdg_data=True)
            calls = Bus(bus.address)
            xw = XWindows(display)
            shells = []
            try:
                first = start_ready(prefix, display, bus, args=["--hidden"])
                shells.append(first)
                wait_until(lambda: calls.owner(IDENTIFIER), what="the first shell's name")
                second = start_ready(other, display, bus, args=["--hidden"], name="other-shell")
                shells.append(second)
                wait_until(lambda: calls.owner(instance_name(other)), what="the second shell's name")
                self.assertNotEqual(instance_name(other), IDENTIFIER)
                self.assertNotEqual(calls.owner(instance_name(other)), calls.owner(IDENTIFIER))

                # The default directory's shell owns the application's name,
                # the other one its own only; neither has anything to say.
                self.assertEqual(own_lines(second.stderr()), [])
                self.assertEqual(own_lines(first.stderr()), [])

                # A start on each directory raises that directory's window.
                for owner_prefix, owner in ((other, second), (prefix, first)):
                    with self.subTest(data_dir=owner_prefix.data_dir):
                        starter, starter_log = second_start(owner_prefix, display, bus)
                        self.assertEqual(starter.wait(timeout=60), 0, starter.stderr())
                        self.assertEqual(os.listdir(starter_log), [])
                        window = wait_until(lambda: [w for w in mapped_windows(xw)
                                                     if window_pid(xw, w) == owner.pid],
                                            timeout=30, what="the window of that directory's shell")[0]
                        close_until(xw, window, lambda: xw.iconify_requested(window) or not xw.is_mapped(window),
                                    what="the window to close")
                for shell in shells:
                    self.assertIsNone(shell.process.poll())
                self.assertEqual(len(other.starts()), 1)
                self.assertEqual(len(prefix.starts()), 1)
            finally:
                xw.close()
                for shell in shells:
                    shell.stop()
                other.cleanup()


class NameTakenTest(unittest.TestCase):
    def test_a_shell_whose_name_another_connection_holds_says_so_and_runs_unreachable(self):
        from gi.repository import Gio, GLib
        with desktop() as (prefix, display, bus):
            holder = Gio.DBusConnection.new_for_address_sync(
                bus.address,
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                None, None)
            shell = None
            try:
                holder.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "RequestName", GLib.Variant("(su)", (IDENTIFIER, 4)), None,
                                 Gio.DBusCallFlags.NONE, 10000, None)
                calls = Bus(bus.address)
                self.assertEqual(calls.owner(IDENTIFIER), holder.get_unique_name())
                shell = start_ready(prefix, display, bus)
                start = prefix.server_start()
                xw = XWindows(display)
                try:
                    wait_until(lambda: mapped_windows(xw), what="the main window")
                finally:
                    xw.close()
                self.assertEqual(own_lines(shell.stderr()),
                                 [f"[bus] {IDENTIFIER} is taken on the session bus: later starts on "
                                  f"{prefix.data_dir} cannot reach this instance"])
                self.assertEqual(calls.owner(IDENTIFIER), holder.get_unique_name())
                shell.signal(signal.SIGTERM)
                check_quit_cleanly(self, shell, prefix, start)
            finally:
                if shell is not None:
                    shell.stop()
                holder.close_sync(None)


class DataDirectoryRemovedTest(unittest.TestCase):
    def test_a_removed_data_directory_keeps_its_instance_and_is_made_private_again(self):
        with desktop() as (prefix, display, bus):
            xw = XWindows(display)
            shell = None
            try:
                shell = start_ready(prefix, display, bus, args=["--hidden"])
                start = prefix.server_start()
                # Removed while the shell runs, and made again as the server
                # or the web engine would, open to all.
                # The web engine may write into it meanwhile: rm -rf again
                # until a run gets through.
                wait_until(lambda: subprocess.run(["rm", "-rf", prefix.data_dir]).returncode == 0, timeout=30,
                           what="the data directory to be removed")
                os.makedirs(prefix.data_dir, mode=0o755, exist_ok=True)
                os.chmod(prefix.data_dir, 0o755)

                second, second_log = second_start(prefix, display, bus)
                self.assertEqual(second.wait(timeout=60), 0, second.stderr())
                self.assertEqual(os.listdir(second_log), [], "the second start ran no server")
                wait_until(lambda: mapped_windows(xw), timeout=30, what="the first shell's window")
                self.assertEqual(len(prefix.starts()), 1)
                self.assertNotEqual(group_members(start["pgid"]), [])

                # Open again, then the server stops: the restart finds the
                # directory private.
                os.chmod(prefix.data_dir, 0o755)
                os.killpg(start["pgid"], signal.SIGKILL)
                wait_until(lambda: len(prefix.starts()) >= 2, timeout=90, what="the server's restart")
                self.assertEqual(stat.S_IMODE(os.stat(prefix.data_dir).st_mode), 0o700)
                self.assertIsNone(shell.process.poll())
            finally:
                xw.close()
                if shell is not None:
                    shell.stop()


class DesktopQuitTest(unittest.TestCase):
    def test_a_desktop_quits_the_shell_through_its_exported_quit_action(self):
        # No tray host, as on stock GNOME: closing minimises, and the
        # desktop's own Quit asks the application, found from its window.
        for how in ("org.gtk.Actions", "org.freedesktop.Application"):
            with self.subTest(how=how), desktop() as (prefix, display, bus):
                calls = Bus(bus.address)
                xw = XWindows(display)
                shell = None
                try:
                    shell = start_ready(prefix, display, bus)
                    start = prefix.server_start()
                    window = wait_until(lambda: mapped_windows(xw), what="the main window")[0]
                    identity = bus_identity(xw, window)
                    self.assertEqual(identity["_GTK_APPLICATION_ID"], IDENTIFIER)
                    self.assertEqual(identity["_GTK_APPLICATION_OBJECT_PATH"], OBJECT_PATH)
                    self.assertEqual(identity["_GTK_UNIQUE_BUS_NAME"], calls.owner(IDENTIFIER))
                    close_until(xw, window, lambda: xw.iconify_requested(window), what="the close to minimise")
                    self.assertIsNone(shell.process.poll())

                    destination, path = identity["_GTK_UNIQUE_BUS_NAME"], identity["_GTK_APPLICATION_OBJECT_PATH"]
                    if how == "org.gtk.Actions":
                        # One action per verb: the tray's items and the
                        # desktop activate the same ones.
                        actions = calls.call(destination, path, "org.gtk.Actions", "List", None, "(as)")[0]
                        self.assertEqual(sorted(actions), ["autostart", "open", "quit"])
                        described = calls.call(destination, path, "org.gtk.Actions", "Describe",
                                               calls.GLib.Variant("(s)", ("quit",)), "((bgav))")[0]
                        self.assertEqual(described, (True, "", []), "enabled, without a parameter or state")
                        described = calls.call(destination, path, "org.gtk.Actions", "Describe",
                                               calls.GLib.Variant("(s)", ("autostart",)), "((bgav))")[0]
                        self.assertEqual(described, (True, "", [False]), "start-at-login, off")
                    # Another action is refused, and changes nothing.
                    with self.assertRaises(calls.GLib.Error):
                        if how == "org.gtk.Actions":
                            calls.call(destination, path, how, "Activate",
                                       calls.GLib.Variant("(sava{sv})", ("open-everything", [], {})))
                        else:
                            calls.call(destination, path, how, "ActivateAction",
                                       calls.GLib.Variant("(sava{sv})", ("open-everything", [], {})))
                    self.assertIsNone(shell.process.poll())

                    calls.quit_through(how, destination, path)
                    check_quit_cleanly(self, shell, prefix, start)
                    self.assertEqual(own_lines(shell.stderr()), [])
                finally:
                    xw.close()
                    if shell is not None:
                        shell.stop()


class GnomeShell:
    """GNOME Shell 43, headless on Wayland, with a private system bus and a
    session bus of its own (dconf and GNOME's notification service
    activated from it, with the test's HOME), and an extension of the
    test's that turns on unsafe mode so that org.gnome.Shell.Eval answers."""

    EXTENSION = "nimbel-test@nimbel.ru"
    SOCKET = "nimbel-gnome"

    def __init__(self, prefix):
        root = os.path.join(prefix.root, "gnome")
        services = os.path.join(root, "services")
        os.makedirs(services)
        for name in ("org.gnome.Shell.Notifications.service", "ca.desrt.dconf.service"):
            shutil.copy(os.path.join("/usr/share/dbus-1/services", name), services)
        extension = os.path.join(prefix.home, ".local", "share", "gnome-shell", "extensions", self.EXTENSION)
        os.makedirs(extension)
        with open(os.path.join(extension, "metadata.json"), "w", encoding="utf-8") as f:
            json.dump({"uuid": self.EXTENSION, "name": "test", "description": "test", "shell-version": ["43"]}, f)
        with open(os.path.join(extension, "extension.js"), "w", encoding="utf-8") as f:
            f.write("function init() { return { enable() { global.context.unsafe_mode = true; }, disable() {} }; }\n")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": prefix.home,
                    "XDG_RUNTIME_DIR": prefix.runtime_dir, "XDG_CONFIG_HOME": os.path.join(prefix.home, ".config"),
                    "XDG_CACHE_HOME": os.path.join(prefix.home, ".cache"), "NO_AT_BRIDGE": "1",
                    "XDG_DATA_HOME": os.path.join(prefix.home, ".local", "share"),
                    "GSETTINGS_BACKEND": "dconf",
                    "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(root, "system-bus"),
                    "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(root, "session-bus")}
        self.address = self.env["DBUS_SESSION_BUS_ADDRESS"]
        self.processes = []
        # GNOME Shell's own output, for a failure's diagnosis.
        self.log = open(os.path.join(root, "gnome-shell.log"), "wb")
        try:
            for kind, extra in (("system", '<allow user="*"/>'), ("session", "")):
                config = os.path.join(root, kind + ".conf")
                services_line = f"<servicedir>{services}</servicedir>" if kind == "session" else ""
                with open(config, "w", encoding="utf-8") as f:
                    f.write(f"<busconfig><type>{kind}</type><listen>unix:path={root}/{kind}-bus</listen>"
                            f"<auth>EXTERNAL</auth>{services_line}<policy context=\"default\">"
                            f"<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                            f"<allow own=\"*\"/>{extra}</policy></busconfig>")
                # Started with the test's environment, which the services it
                # activates inherit.
                bus = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork", "--print-address=1",
                                        "--nopidfile"], env=self.env, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True, start_new_session=True)
                self.processes.append(bus)
                if not bus.stdout.readline().strip():
                    raise RuntimeError(f"the {kind} bus did not start")
            subprocess.run(["gsettings", "set", "org.gnome.shell", "enabled-extensions", f"['{self.EXTENSION}']"],
                           env=self.env, check=True, capture_output=True)
            self.processes.append(subprocess.Popen(
                ["gnome-shell", "--headless", "--wayland", "--no-x11", "--wayland-display", self.SOCKET,
                 "--virtual-monitor", "1920x1080"], env=self.env, start_new_session=True,
                stdout=self.log, stderr=subprocess.STDOUT))
            self.calls = Bus(self.address)
            wait_until(lambda: self.eval("1 + 1") == "2", timeout=120, what="GNOME Shell to answer")
        except BaseException:
            self.close()
            raise

    def eval(self, code):
        try:
            ok, out = self.calls.call("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
                                      self.calls.GLib.Variant("(s)", (code,)), "(bs)")
        except Exception:
            return None
        return out if ok else None

    def app_of_window(self, title, expression):
        """The value of `expression` over `app` (the ShellApp) and `w` (the
        MetaWindow) of the window titled `title`; None while there is none."""
        out = self.eval("(() => { const w = global.display.list_all_windows().find(w => w.get_title() === "
                        f"{json.dumps(title)}); if (!w) return null; "
                        "const app = imports.gi.Shell.WindowTracker.get_default().get_window_app(w); "
                        f"return {expression}; }})()")
        return None if out in (None, "null", "undefined") else json.loads(out)

    def close(self):
        for process in reversed(self.processes):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGTERM)
            process.wait(timeout=30)
            if process.stdout is not None:
                process.stdout.close()
        self.log.close()


@unittest.skipUnless(shutil.which("gnome-shell"), "GNOME Shell is not installed")
class GnomeShellQuitTest(unittest.TestCase):
    def test_gnome_shells_own_quit_quits_the_shell_and_its_close_minimises(self):
        with desktop(display=False, bus=False) as (prefix, _, __):
            sound_to_file(prefix.home, os.path.join(prefix.root, "alert.wav"))
            gnome = GnomeShell(prefix)
            shell = None
            try:
                shell = Shell(prefix, None, gnome, extra_env={"GDK_BACKEND": "wayland",
                                                              "WAYLAND_DISPLAY": GnomeShell.SOCKET})
                start = prefix.server_start()
                # What GNOME Shell's application menu works from: the app's
                # actions, found from the window.
                seen = wait_until(
                    lambda: gnome.app_of_window(TITLE, "({bus: w.get_gtk_unique_bus_name(), "
                                                       "path: w.get_gtk_application_object_path(), "
                                                       "id: w.get_gtk_application_id()})")
                    or None, timeout=120, what="the window in GNOME Shell")
                wait_until(lambda: gnome.app_of_window(TITLE, "app.action_group.has_action('app.quit')"),
                           timeout=60, what="GNOME Shell to see the app's quit action")
                self.assertIs(gnome.app_of_window(TITLE, "app.action_group.has_action('app.quit')"), True)
                self.assertEqual((seen["path"], seen["id"]), (OBJECT_PATH, IDENTIFIER))
                # On Wayland the window's app id is the application's, the
                # launcher's name.
                self.assertEqual(gnome.app_of_window(TITLE, "w.get_wm_class()"), IDENTIFIER)
                self.assertEqual(seen["bus"], Bus(gnome.address).owner(IDENTIFIER))

                # Its close minimises (no tray host on stock GNOME)...
                gnome.app_of_window(TITLE, "(w.delete(global.get_current_time()), null)")
                wait_until(lambda: gnome.app_of_window(TITLE, "w.minimized"), timeout=60,
                           what="the window to be minimised")
                self.assertIsNone(shell.process.poll())
                # ...and its Quit, as the dash and the overview ask it, quits.
                self.assertIs(gnome.app_of_window(TITLE, "app.request_quit()"), True)
                check_quit_cleanly(self, shell, prefix, start)
            finally:
                if shell is not None:
                    shell.stop()
                gnome.close()


class ApplicationStandIn:
    """The instance of a data directory as a second start sees it, played by
    the test: it takes the directory's bus name once the start has asked
    for it and found nobody, and records the Activate calls it answers."""

    XML = """<node><interface name='org.freedesktop.Application'>
      <method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>
    </interface></node>"""

    def __init__(self, address, name):
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        self.address = address
        self.name = name
        self.activations = []
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(address, ready), daemon=True)
        self.thread.start()
        ready.wait(30)
        # Every call for the name, seen by a monitor of the bus.
        self.monitor = subprocess.Popen(["dbus-monitor", "--address", address, f"destination='{name}'"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.asked = threading.Event()
        self.monitoring = threading.Event()
        self.reader = threading.Thread(target=self._watch, daemon=True)
        self.reader.start()
        # The monitor sees calls once it shows one of the test's own.
        wait_until(lambda: self._probe() or self.monitoring.wait(0.2), timeout=30, what="the bus monitor")

    def _probe(self):
        try:
            Bus(self.address).call(self.name, object_path(self.name), "org.freedesktop.DBus.Peer", "Ping")
        except self.GLib.Error:
            pass
        return False

    def _run(self, address, ready):
        Gio = self.Gio
        self.context.push_thread_default()
        self.connection = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        info = Gio.DBusNodeInfo.new_for_xml(self.XML).interfaces[0]
        self.connection.register_object(object_path(self.name), info, self._on_call, None, None)
        ready.set()
        self.loop.run()
        self.context.pop_thread_default()

    def _on_call(self, connection, sender, path, interface, method, parameters, invocation):
        self.activations.append(dict(parameters.unpack()[0]))
        invocation.return_value(None)

    def _watch(self):
        for line in self.monitor.stdout:
            if "member=Ping" in line:
                self.monitoring.set()
            if "member=Activate" in line and not self.asked.is_set():
                self.asked.set()
                # Taken in the service's own context, right after the first
                # call that found nobody.
                self.context.invoke_full(self.GLib.PRIORITY_DEFAULT, self._take_name)

    def _take_name(self):
        self.connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", self.GLib.Variant("(su)", (self.name, 4)), None,
                                  self.Gio.DBusCallFlags.NONE, 10000, None)
        return False

    def close(self):
        self.monitor.terminate()
        self.monitor.wait(timeout=30)
        self.monitor.stdout.close()
        self.context.invoke_full(self.GLib.PRIORITY_DEFAULT, lambda: (self.loop.quit(), False)[1])
        self.thread.join(timeout=30)
        self.connection.close_sync(None)


class NameWaitTest(unittest.TestCase):
    def test_a_start_that_finds_the_lock_waits_for_the_name_and_hands_over(self):
        with desktop() as (prefix, display, bus):
            # The first instance has its lock and not yet its name.
            os.makedirs(prefix.data_dir, mode=0o700)
            holder = os.open(lock_file(prefix), os.O_RDWR | os.O_CREAT, 0o600)
            fcntl.flock(holder, fcntl.LOCK_EX)
            stand_in = ApplicationStandIn(bus.address, instance_name(prefix))
            try:
                second, second_log = second_start(prefix, display, bus,
                                                  extra_env={"DESKTOP_STARTUP_ID": "launcher_TIME42"})
                self.assertEqual(second.wait(timeout=60), 0, second.stderr())
                self.assertTrue(stand_in.asked.is_set(), "the start asked before the name was there")
                self.assertEqual(stand_in.activations, [{"desktop-startup-id": "launcher_TIME42"}])
                self.assertEqual(own_lines(second.stderr()), [])
                self.assertEqual(os.listdir(second_log), [], "the second start ran no server")
            finally:
                stand_in.close()
                os.close(holder)


if __name__ == "__main__":
    unittest.main()
