"""A stand-in tray host for tests: owns org.kde.StatusNotifierWatcher on the
session bus given by DBUS_SESSION_BUS_ADDRESS and prints one line per item
that registers: "registered <sender> <object path or service>". Prints "ready"
once the name is owned. Runs until its standard input closes.

A line "lose-next" on its standard input makes it answer the next
registration as usual but forget it, as a host does that lost the call: the
item is never listed, and it prints "lost <sender> <object path or service>".
"--lose PATH" does the same for the first registration of the object path
PATH, for a host that drops what it is sent right after it (re)started.

"--listing FORM" is how RegisteredStatusNotifierItems names an item that
registered by object path: "slash" (the sender's bus name followed by the
path, as most hosts list it; the default), "at" (bus name, "@", path, as
GNOME Shell's AppIndicator extension lists it) or "name" (the bus name
alone)."""

import argparse
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

items = []
lose_next = []
lose_paths = []
listing = "slash"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        if service in lose_paths or lose_next:
            if service in lose_paths:
                lose_paths.remove(service)
            else:
                lose_next.pop()
            say("lost %s %s" % (sender, service))
            invocation.return_value(None)
            return
        if not service.startswith("/"):
            items.append(service)
        elif listing == "at":
            items.append(sender + "@" + service)
        elif listing == "name":
            items.append(sender)
        else:
            items.append(sender + service)
        say("registered %s %s" % (sender, service))
        connection.emit_signal(None, path, interface, "StatusNotifierItemRegistered",
                               GLib.Variant("(s)", (items[-1],)))
        invocation.return_value(None)
    elif method == "RegisterStatusNotifierHost":
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_get(connection, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if name == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


def main():
    global listing
    parser = argparse.ArgumentParser()
    parser.add_argument("--listing", choices=("slash", "at", "name"), default="slash")
    parser.add_argument("--lose", action="append", default=[])
    args = parser.parse_args()
    listing = args.listing
    lose_paths.extend(args.lose)
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: say("ready"), lambda *_: (say("lost"), loop.quit()))

    def on_input(channel, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        if line.strip() == "lose-next":
            lose_next.append(True)
            say("will lose")
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
    loop.run()


if __name__ == "__main__":
    main()
