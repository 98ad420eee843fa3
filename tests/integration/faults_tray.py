"""A tray host on a private session bus for the fault tests: runs the tray
tests' StatusNotifierWatcher stand-in, learns where the shell's tray item
lives, and reads and clicks its menu over com.canonical.dbusmenu."""

import os
import queue
import subprocess
import threading
import time

from gi.repository import Gio, GLib

from harness import SOURCE_DIR

WATCHER = os.path.join(SOURCE_DIR, "tests", "tray", "tray_indicator_watcher.py")


class TrayHost:
    def __init__(self, bus):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        self.process = subprocess.Popen(["/usr/bin/python3", WATCHER], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        if self.next_line(30) != "ready":
            self.close()
            raise RuntimeError("the tray host did not start")
        self.connection = Gio.DBusConnection.new_for_address_sync(
            bus.address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.item = None

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def wait_for_item(self, timeout=60):
        """(bus name, object path) of the first item that registers."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.next_line(max(0.1, deadline - time.monotonic()))
            if line is None:
                break
            if line.startswith("registered "):
                sender, service = line.split(" ", 2)[1:]
                self.item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
                return self.item
        raise AssertionError("no tray item registered with the tray host")

    def _call(self, name, path, interface, method, args, reply_type=None):
        return self.connection.call_sync(name, path, interface, method, args,
                                         GLib.VariantType(reply_type) if reply_type else None,
                                         Gio.DBusCallFlags.NONE, 10000, None)

    def menu_path(self):
        name, path = self.item
        reply = self._call(name, path, "org.freedesktop.DBus.Properties", "Get",
                           GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)")
        return reply.unpack()[0]

    def menu_items(self):
        """The top-level menu entries as dicts of their properties plus "id"."""
        name, _ = self.item
        reply = self._call(name, self.menu_path(), "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        _, (_, _, children) = reply.unpack()
        items = []
        for child in children:
            item_id, props, _ = child
            items.append(dict(props, id=item_id))
        return items

    def item_by_label(self, label):
        for item in self.menu_items():
            if item.get("label", "").replace("_", "") == label:
                return item
        raise AssertionError(f"no menu item labelled {label!r}")

    def click(self, label):
        item = self.item_by_label(label)
        name, _ = self.item
        self._call(name, self.menu_path(), "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (item["id"], "clicked", GLib.Variant("i", 0), 0)))

    def close(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
        self.process.stdout.close()
