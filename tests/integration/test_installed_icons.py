"""The application icon as an installed copy offers it: after `cmake --install`
to a staged prefix, GTK's icon theme finds it under the application
identifier (the launcher's Icon=) and under the executable's name (what
notifications name as their icon), sharp at each usual size and scalable, and
a notification service that loads icons by name finds one for the shell's
notifications."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gio, GLib, Gtk  # noqa: E402

from harness import BINARY_DIR, Display, wait_until  # noqa: E402
from test_instance import BareSessionBus  # noqa: E402

NAMES = ("ru.nimbel.desktop", "nimbel-desktop")
FIXED_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
SYSTEM_ICONS = "/usr/share/icons"


class StagedInstall:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="nimbel-icons-")
        subprocess.run(["cmake", "--install", BINARY_DIR, "--prefix", self.root], check=True,
                       stdout=subprocess.DEVNULL)
        self.icons = os.path.join(self.root, "share", "icons")

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class InstalledIconTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = StagedInstall()

    @classmethod
    def tearDownClass(cls):
        cls.stage.close()

    def theme(self):
        # The staged icons first; the system's hicolor index (the theme's
        # directories) after them, as in an installed system.
        theme = Gtk.IconTheme.new()
        theme.set_search_path([self.stage.icons, SYSTEM_ICONS])
        return theme

    def staged(self, *parts):
        return os.path.join(self.stage.icons, "hicolor", *parts)

    def test_both_names_at_every_fixed_size_are_drawn_at_that_size(self):
        theme = self.theme()
        for name in NAMES:
            for size in FIXED_SIZES:
                with self.subTest(name=name, size=size):
                    info = theme.lookup_icon(name, size, 0)
                    self.assertIsNotNone(info)
                    self.assertEqual(info.get_filename(), self.staged(f"{size}x{size}", "apps", name + ".png"))
                    self.assertEqual(info.get_base_size(), size)
                    picture = info.load_icon()
                    self.assertEqual((picture.get_width(), picture.get_height()), (size, size))

    def test_both_names_are_scalable_between_the_fixed_sizes(self):
        theme = self.theme()
        for name in NAMES:
            for size in (40, 96):
                with self.subTest(name=name, size=size):
                    info = theme.lookup_icon(name, size, 0)
                    self.assertIsNotNone(info)
                    self.assertEqual(info.get_filename(), self.staged("scalable", "apps", name + ".svg"))
                    picture = info.load_icon()
                    self.assertEqual((picture.get_width(), picture.get_height()), (size, size))

    def test_a_notification_service_finds_the_icon_the_shell_names(self):
        # dunst reads the theme's index beside its icons, as it is in an
        # installed system.
        shutil.copy(os.path.join(SYSTEM_ICONS, "hicolor", "index.theme"), self.staged("index.theme"))
        home = tempfile.mkdtemp(prefix="nimbel-dunst-")
        try:
            with Display() as display:
                bus = BareSessionBus(home)
                dunst = None
                try:
                    config = os.path.join(home, "dunstrc")
                    with open(config, "w", encoding="utf-8") as f:
                        f.write("[global]\n    icon_theme = hicolor\n    enable_recursive_icon_lookup = true\n")
                    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display.name, "HOME": home,
                           "DBUS_SESSION_BUS_ADDRESS": bus.address,
                           "XDG_DATA_DIRS": os.path.join(self.stage.root, "share") + ":/usr/share",
                           "XDG_DATA_HOME": os.path.join(home, "data")}
                    dunst = subprocess.Popen(["dunst", "-config", config], env=env, start_new_session=True,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    connection = Gio.DBusConnection.new_for_address_sync(
                        bus.address,
                        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

                    def service_running():
                        reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "NameHasOwner",
                                                     GLib.Variant("(s)", ("org.freedesktop.Notifications",)),
                                                     None, Gio.DBusCallFlags.NONE, 10000, None)
                        return reply.unpack()[0]
                    wait_until(service_running, timeout=60, what="dunst")
                    # The shell's Notify call: app_name and app_icon are the
                    # executable's file name.
                    connection.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                         "org.freedesktop.Notifications", "Notify",
                                         GLib.Variant("(susssasa{sv}i)", ("nimbel-desktop", 0, "nimbel-desktop",
                                                                          "ВЕЛН-ТОРИК", "Обнаружены проблемы с сертификатами.",
                                                                          [], {}, -1)),
                                         None, Gio.DBusCallFlags.NONE, 10000, None)
                    connection.close_sync(None)

                    def history():
                        subprocess.run(["dunstctl", "close-all"], env=env, check=True)
                        out = subprocess.run(["dunstctl", "history"], env=env, capture_output=True, text=True).stdout
                        try:
                            return json.loads(out)["data"][0]
                        except (ValueError, KeyError, IndexError):
                            return None
                    shown = wait_until(history, timeout=60, what="the notification in dunst's history")
                    self.assertEqual(len(shown), 1)
                    icon = shown[0]["icon_path"]["data"]
                    self.assertTrue(icon.startswith(self.staged() + os.sep) and
                                    icon.endswith(os.sep + "nimbel-desktop.png"), icon)
                finally:
                    if dunst is not None:
                        os.killpg(dunst.pid, 15)
                        dunst.wait(timeout=30)
                    bus.close()
        finally:
            os.remove(self.staged("index.theme"))
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
