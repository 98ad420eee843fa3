"""The tray of the real program on a private desktop: its item and menu as a
tray host sees them, its picture following the server's status, and its menu
driving the window, start-at-login and quitting."""

import json
import os
import shutil
import subprocess
import unittest

from harness import (TITLE, RestartableBus, Shell, TrayHost, XWindows, desktop, group_members, own_lines, sound_to_file,
                     wait_until)
from test_instance import BareSessionBus, XfcePanel

ITEM_PATH = "/org/ayatana/NotificationItem/ru_nimbel_desktop"


def status(has_problems):
    return json.dumps({"has_problems": has_problems, "problem_domains": ["a.example"] if has_problems else [],
                       "last_new_problem_at": None, "notifications_sound_enabled": True, "release": None})


def polls(prefix):
    return sum(1 for line in prefix.requests() if line == "GET /api/tray-status")


class TrayTest(unittest.TestCase):
    def test_tray_item_menu_picture_and_quit(self):
        with desktop({"status_body": status(False)}) as (prefix, display, bus):
            host = TrayHost(bus)
            shell = Shell(prefix, display, bus)
            xw = XWindows(display)
            try:
                host.wait_for_item()
                self.assertEqual([(label, toggle, kind) for _, label, toggle, _, kind in host.menu_entries()],
                                 [("Открыть окно", "", ""),
                                  ("Запускать при входе в систему", "checkmark", ""),
                                  ("Выход", "", "")])
                self.assertEqual(host.menu_entries()[1][3], 0, "start-at-login is off in a fresh home")

                # The picture follows the status: normal, then error, then normal.
                wait_until(lambda: polls(prefix) >= 1, what="the first poll")
                normal = wait_until(lambda: host.item_property("IconName"), timeout=20, what="an icon")
                prefix.set_fixture({"status_body": status(True)})
                wait_until(lambda: host.item_property("IconName") != normal, timeout=90,
                           what="the error picture after the next poll")
                prefix.set_fixture({"status_body": status(False)})
                wait_until(lambda: host.item_property("IconName") == normal, timeout=90,
                           what="the normal picture again")

                # Start at login: on, then off again.
                entry = os.path.join(prefix.home, ".config", "autostart", "Nimbel.desktop")
                host.click("Запускать при входе в систему")
                wait_until(lambda: os.path.exists(entry) and host.menu_entries()[1][3] == 1, timeout=20,
                           what="the autostart entry and the check mark")
                with open(entry, encoding="utf-8") as f:
                    self.assertIn(f"\nExec={prefix.bin} --hidden\n", f.read())
                host.click("Запускать при входе в систему")
                wait_until(lambda: not os.path.exists(entry) and host.menu_entries()[1][3] == 0, timeout=20,
                           what="the entry removed and the check mark cleared")

                # Close hides the window; "open" brings the same window back.
                window = wait_until(lambda: [w for w in xw.find(TITLE) if xw.is_mapped(w)], what="the window")[0]
                xw.request_close(window)
                wait_until(lambda: not xw.is_mapped(window), timeout=20, what="the window to hide")
                host.click("Открыть окно")
                wait_until(lambda: xw.is_mapped(window), timeout=20, what="the window to come back")

                # Quit stops the server and exits 0, leaving nothing behind.
                start = prefix.server_start()
                host.click("Выход")
                self.assertEqual(shell.wait(timeout=30), 0)
                wait_until(lambda: not group_members(start["pgid"]), timeout=30, what="the server to stop")
                self.assertFalse(os.path.exists(prefix.port_file))
                self.assertFalse(os.path.exists(prefix.pid_file))
                # GLib's settings backend keeps its own "dconf" there, WebKit
                # its shared ".flatpak" and "webkitgtk" directories.
                self.assertEqual([e for e in os.listdir(prefix.runtime_dir)
                                  if e not in ("dconf", ".flatpak", "webkitgtk")], [],
                                 "the tray's picture files are removed")
                # The sandbox's record of each web process goes with the shell.
                records = os.path.join(prefix.runtime_dir, ".flatpak")
                left = os.listdir(records) if os.path.isdir(records) else []
                self.assertEqual([e for e in left if e.startswith(f"webkit-{shell.process.pid}-")], [],
                                 "the web process sandbox's records are removed")
                for line in own_lines(shell.stderr()):
                    self.assertTrue(line.startswith("[tray] no audio output available"), shell.stderr())
            finally:
                xw.close()
                shell.stop()
                host.close()



class TrayBusRestartTest(unittest.TestCase):
    def test_the_end_of_the_bus_under_the_tray_ends_the_shell_in_order(self):
        with desktop({"status_body": status(False)}, bus=False) as (prefix, display, _):
            sound_to_file(prefix.home, os.path.join(prefix.root, "sound.wav"))
            bus = RestartableBus(prefix.root)
            host = shell = None
            try:
                host = TrayHost(bus)
                shell = Shell(prefix, display, bus)
                host.wait_for_item(timeout=90)
                self.assertEqual(host.item_property("Id"), "ru.nimbel.desktop")
                start = prefix.server_start()

                # The bus goes (its tray host with it) and comes back at the
                # same address with a new host: the shell has ended.
                host.close()
                host = None
                bus.kill()
                bus.start()
                host = TrayHost(bus)
                self.assertEqual(shell.wait(timeout=60), 0, shell.stderr())
                self.assertEqual(own_lines(shell.stderr()), ["lost the connection to the session bus; stopping"])
                wait_until(lambda: group_members(start["pgid"]) == [], timeout=30, what="the server's group to end")
                self.assertFalse(os.path.exists(prefix.port_file))

                # The next start's item registers with the new host.
                shell = Shell(prefix, display, bus, name="again")
                host.wait_for_item(timeout=120)
                self.assertEqual(host.item_property("Status"), "Active")
                host.click("Выход")
                self.assertEqual(shell.wait(timeout=60), 0)
                self.assertEqual(own_lines(shell.stderr()), [])
            finally:
                if shell is not None:
                    shell.stop()
                if host is not None:
                    host.close()
                bus.close()



def known_items(bus):
    """The items xfce4-panel's tray remembers (its known-items setting)."""
    from gi.repository import Gio, GLib
    connection = Gio.DBusConnection.new_for_address_sync(
        bus.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    try:
        reply = connection.call_sync("org.xfce.Xfconf", "/org/xfce/Xfconf", "org.xfce.Xfconf", "GetProperty",
                                     GLib.Variant("(ss)", ("xfce4-panel", "/plugins/plugin-1/known-items")),
                                     GLib.VariantType.new("(v)"), Gio.DBusCallFlags.NONE, 10000, None)
        return list(reply.unpack()[0])
    except GLib.Error:
        return []
    finally:
        connection.close_sync(None)


def thread_stacks(pid):
    """Every thread's stack of a running process, as gdb prints them (empty
    without gdb): what a start that does not come up is waiting for."""
    if not shutil.which("gdb"):
        return ""
    r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"], capture_output=True,
                       text=True, timeout=120)
    return "\n".join(line for line in r.stdout.splitlines() if line.startswith(("Thread ", "#")))


class RememberedTrayItemTest(unittest.TestCase):
    def test_two_runs_are_one_item_to_a_real_panel(self):
        with desktop({"status_body": status(False)}, bus=False) as (prefix, display, _):
            sound_to_file(prefix.home, os.path.join(prefix.root, "sound.wav"))
            bus = BareSessionBus(prefix.root)
            panel = None
            try:
                panel = XfcePanel(prefix, display, bus)
                for run in (1, 2):
                    # What this run's server did, apart from the runs before.
                    starts_before, requests_before = len(prefix.starts()), len(prefix.requests())
                    shell = Shell(prefix, display, bus, name=f"run{run}")
                    try:
                        try:
                            wait_until(lambda: ITEM_PATH in panel.items(), timeout=90, what=f"run {run}'s item")
                        except AssertionError:
                            raise AssertionError(
                                f"run {run}'s item is not listed ({panel.items()}); the shell "
                                f"{'runs' if shell.process.poll() is None else 'ended'}, its server was started "
                                f"{len(prefix.starts()) - starts_before} times and had "
                                f"{prefix.requests()[requests_before:]}, its stderr: {shell.stderr()}\n"
                                f"{thread_stacks(shell.pid) if shell.process.poll() is None else ''}") from None
                        wait_until(lambda: known_items(bus), timeout=30, what="the panel to remember the item")
                    finally:
                        shell.stop()
                    wait_until(lambda: ITEM_PATH not in panel.items(), timeout=60, what=f"run {run}'s item to go")
                # One entry for both runs: what the user chose for it (hide
                # it, say) holds at the next start.
                self.assertEqual(known_items(bus), ["ru.nimbel.desktop"])
            finally:
                if panel is not None:
                    panel.close()
                bus.close()


if __name__ == "__main__":
    unittest.main()
