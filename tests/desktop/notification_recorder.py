"""A desktop notification service for tests.

Owns org.freedesktop.Notifications on the bus given by --address and appends
one JSON line per event to --log:
  {"event": "ready"}                         once the name is owned
  {"event": "notify", "sender": ..., ...}    per Notify call, with its arguments
  {"event": "capabilities", "sender": ...}   per GetCapabilities call
  {"event": "gone", "name": ...}             when a caller's connection closes
Reply modes: "reply" answers with an id, "error" with a D-Bus error, and
"hold" answers only once the file --release exists. GetCapabilities answers
the comma-separated --capabilities (default "body").
"""

import argparse
import json
import os
import sys

from gi.repository import Gio, GLib

INTERFACE_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" direction="out"/>
    </method>
  </interface>
</node>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--mode", choices=["reply", "error", "hold"], default="reply")
    parser.add_argument("--release", default="")
    parser.add_argument("--capabilities", default="body")
    options = parser.parse_args()

    log = open(options.log, "a", encoding="utf-8")

    def record(entry):
        log.write(json.dumps(entry, ensure_ascii=False) + "\n")
        log.flush()

    connection = Gio.DBusConnection.new_for_address_sync(
        options.address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    loop = GLib.MainLoop()
    callers = set()
    held = []
    next_id = [0]

    def on_name_owner_changed(_conn, _sender, _path, _iface, _signal, params):
        name, _old, new = params.unpack()
        if name in callers and new == "":
            record({"event": "gone", "name": name})

    connection.signal_subscribe(
        "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE,
        on_name_owner_changed)

    def answer(invocation):
        if options.mode == "error":
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "refused by test")
        else:
            next_id[0] += 1
            invocation.return_value(GLib.Variant("(u)", (next_id[0],)))

    def on_call(_conn, sender, _path, _iface, method, params, invocation):
        if method == "GetCapabilities":
            callers.add(sender)
            record({"event": "capabilities", "sender": sender})
            invocation.return_value(GLib.Variant("(as)", ([c for c in options.capabilities.split(",") if c],)))
            return
        message = invocation.get_message()
        app_name, replaces_id, app_icon, summary, body, actions, hints, expire = params.unpack()
        callers.add(sender)
        record({
            "event": "notify",
            "sender": sender,
            "member": method,
            "flags": int(message.get_flags()),
            "signature": params.get_type_string(),
            "app_name": app_name,
            "replaces_id": replaces_id,
            "app_icon": app_icon,
            "summary": summary,
            "body": body,
            "actions": list(actions),
            "hints": sorted(hints.keys()),
            "expire_timeout": expire,
        })
        if options.mode == "hold":
            held.append(invocation)
        else:
            answer(invocation)

    def release_held():
        if held and os.path.exists(options.release):
            while held:
                answer(held.pop(0))
        return True

    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE_XML)
    connection.register_object(
        "/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)

    def on_acquired(_conn, _name):
        record({"event": "ready"})

    def on_lost(_conn, _name):
        record({"event": "name-lost"})
        loop.quit()

    Gio.bus_own_name_on_connection(
        connection, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
        on_acquired, on_lost)
    if options.mode == "hold":
        GLib.timeout_add(50, release_held)
    connection.connect("closed", lambda *args: loop.quit())
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
