"""Loads a page of the demo server in WebKitGTK, fills in and submits its
"add domain" form the way a user would (the submit button is clicked), and
prints one JSON line: the address the view ends on and its title.

Usage: webkit_form_driver.py <page url> <host to type> <port to type>
"""

import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

FILL_AND_SUBMIT = """
(function () {
  const form = document.querySelector('form[action="/domains"]');
  form.querySelector('input[name="host"]').value = %s;
  form.querySelector('input[name="port"]').value = %s;
  form.querySelector('button[type="submit"]').click();
  return true;
})();
"""


def main():
    url, host, port = sys.argv[1:4]
    window = Gtk.Window()
    window.set_default_size(1000, 700)
    view = WebKit2.WebView()
    window.add(view)
    window.show_all()
    state = {"submitted": False, "result": None}

    def finish(result):
        state["result"] = result
        Gtk.main_quit()

    def on_load(view, event):
        if event != WebKit2.LoadEvent.FINISHED:
            return
        if not state["submitted"]:
            state["submitted"] = True
            script = FILL_AND_SUBMIT % (json.dumps(host), json.dumps(port))
            view.run_javascript(script, None, None, None)
        else:
            # The title can arrive a little after the load has finished.
            deadline = GLib.get_monotonic_time() + 10_000_000

            def report():
                if view.get_title() or GLib.get_monotonic_time() > deadline:
                    finish({"uri": view.get_uri(), "title": view.get_title() or ""})
                    return False
                return True
            GLib.timeout_add(50, report)

    def on_failed(view, event, uri, error):
        finish({"error": error.message, "uri": uri})
        return True

    view.connect("load-changed", on_load)
    view.connect("load-failed", on_failed)
    view.load_uri(url)
    GLib.timeout_add_seconds(60, lambda: finish({"error": "timed out"}) or False)
    Gtk.main()
    print(json.dumps(state["result"], ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
