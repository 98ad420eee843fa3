"""Drives a page of the demo server in a real WebKitGTK view and prints one
JSON line of what it saw.

  webkit_form_driver.py URL HOST PORT
      fills in the "add domain" form by script and clicks its submit button;
      reports the address the view ends on and its title.
  webkit_form_driver.py --type URL HOST PORT [--then-type TEXT] [--follow HEADLINE]
      types HOST and PORT into the form with the keyboard (xdotool, into the
      focused field, as a user does) and presses Enter; once the result page
      has loaded, types TEXT into the host field again and watches the
      page's summary headline, without reloading, until it reads HEADLINE
      (or 90 s have passed); reports every headline seen, the loads after
      the result page, and what the host field holds at the end.
  webkit_form_driver.py --shot FILE URL
      loads URL, saves a screenshot of the window to FILE (PNG) and reports
      the page's buttons with their places in the window, which colour
      preferences the page sees and its body's colours.

--size WxH sets the window's size (default 1000x700); the window is the
top-level window of an X display without a window manager, at (0, 0).
"""

import argparse
import json
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gdk, GdkX11, GLib, Gtk, WebKit2  # noqa: E402,F401

FILL_AND_SUBMIT = """
(function () {
  const form = document.querySelector('form[action="/domains"]');
  form.querySelector('input[name="host"]').value = %s;
  form.querySelector('input[name="port"]').value = %s;
  form.querySelector('button[type="submit"]').click();
  return true;
})();
"""

FIELD_CENTRE = """
(function () {
  const field = document.querySelector('form[action="/domains"] input[name="host"]');
  field.scrollIntoView({block: 'center'});
  const r = field.getBoundingClientRect();
  return JSON.stringify([Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]);
})();
"""

BUTTONS = """
JSON.stringify({
  viewport: [document.documentElement.clientWidth, document.documentElement.clientHeight],
  scroll_width: document.documentElement.scrollWidth,
  dark: matchMedia('(prefers-color-scheme: dark)').matches,
  more_contrast: matchMedia('(prefers-contrast: more)').matches,
  background: getComputedStyle(document.body).backgroundColor,
  text: getComputedStyle(document.body).color,
  buttons: Array.from(document.querySelectorAll('button')).map(function (b) {
    const r = b.getBoundingClientRect();
    return {text: b.textContent.trim(), left: r.left, top: r.top, right: r.right, bottom: r.bottom};
  })
})
"""


class Driver:
    def __init__(self, size):
        self.window = Gtk.Window()
        self.window.set_default_size(*size)
        self.window.move(0, 0)
        self.view = WebKit2.WebView()
        self.window.add(self.view)
        self.window.show_all()
        self.loads = []  # the address of every finished load, in order
        self.failure = None
        self.view.connect("load-changed", self._load_changed)
        self.view.connect("load-failed", self._load_failed)

    def _load_changed(self, view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            self.loads.append(view.get_uri())

    def _load_failed(self, view, event, uri, error):
        self.failure = f"{uri}: {error.message}"
        return False

    def wait(self, predicate, timeout, what):
        """Runs the main loop until predicate() is truthy; fails after timeout seconds."""
        deadline = GLib.get_monotonic_time() + int(timeout * 1_000_000)
        context = GLib.MainContext.default()
        while True:
            value = predicate()
            if value:
                return value
            if self.failure:
                raise RuntimeError(f"load failed: {self.failure}")
            if GLib.get_monotonic_time() > deadline:
                raise RuntimeError(f"timed out after {timeout} s waiting for {what}")
            GLib.timeout_add(20, lambda: False)
            context.iteration(True)

    def sleep(self, seconds):
        end = GLib.get_monotonic_time() + int(seconds * 1_000_000)
        self.wait(lambda: GLib.get_monotonic_time() >= end, seconds + 5, "a pause")

    def js(self, script):
        box = {}

        def done(view, result, _data):
            try:
                box["value"] = view.run_javascript_finish(result).get_js_value().to_string()
            except GLib.Error as e:
                box["error"] = e.message
        self.view.run_javascript(script, None, done, None)
        self.wait(lambda: box, 30, "a script's result")
        if "error" in box:
            raise RuntimeError(f"script failed: {box['error']}")
        return box["value"]

    def load(self, url):
        before = len(self.loads)
        self.view.load_uri(url)
        self.wait(lambda: len(self.loads) > before, 60, f"{url} to load")

    @property
    def xid(self):
        return str(self.window.get_window().get_xid())

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], check=True, timeout=60)
        # Let the view take the events before the next step.
        self.sleep(0.05)

    def type_into_host_field(self, text):
        """Clicks into the host field, waits until it has the focus, types."""
        x, y = json.loads(self.js(FIELD_CENTRE))
        self.xdotool("windowfocus", "--sync", self.xid)
        self.xdotool("mousemove", "--window", self.xid, str(x), str(y), "click", "1")
        self.wait(lambda: self.js("document.activeElement && document.activeElement.name") == "host", 30,
                  "the host field to have the focus")
        self.xdotool("type", "--delay", "30", text)

    def headline(self):
        return self.js("(document.querySelector('.summary h2') || {}).textContent || ''")

    def screenshot(self, path):
        self.sleep(0.5)
        window = self.window.get_window()
        picture = Gdk.pixbuf_get_from_window(window, 0, 0, window.get_width(), window.get_height())
        picture.savev(path, "png", [], [])
        return [picture.get_width(), picture.get_height()]


def typed(driver, args):
    driver.load(args.url)
    driver.type_into_host_field(args.host)
    driver.xdotool("key", "Tab")
    driver.xdotool("type", "--delay", "30", args.port)
    landed = len(driver.loads)
    driver.xdotool("key", "Return")
    driver.wait(lambda: len(driver.loads) > landed and driver.view.get_title(), 60, "the result page")
    result = {"uri": driver.view.get_uri(), "title": driver.view.get_title()}
    landed = len(driver.loads)
    if args.then_type:
        driver.type_into_host_field(args.then_type)
    seen = [driver.headline()]
    if args.follow:
        deadline = GLib.get_monotonic_time() + 90_000_000
        while seen[-1] != args.follow and GLib.get_monotonic_time() < deadline:
            driver.sleep(0.2)
            now = driver.headline()
            if now != seen[-1]:
                seen.append(now)
    result.update({
        "headlines": seen,
        "loads_after": driver.loads[landed:],
        "host_field": driver.js("document.querySelector('form[action=\"/domains\"] input[name=\"host\"]').value"),
    })
    return result


def shot(driver, args):
    driver.load(args.url)
    driver.wait(lambda: driver.view.get_title(), 30, "the title")
    size = driver.screenshot(args.shot)
    return {"screenshot": size, **json.loads(driver.js(BUTTONS))}


def scripted(driver, args):
    driver.load(args.url)
    landed = len(driver.loads)
    driver.js(FILL_AND_SUBMIT % (json.dumps(args.host), json.dumps(args.port)))
    # The title can arrive a little after the load has finished.
    driver.wait(lambda: len(driver.loads) > landed and driver.view.get_title(), 60, "the result page")
    return {"uri": driver.view.get_uri(), "title": driver.view.get_title() or ""}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--type", action="store_true")
    parser.add_argument("--then-type")
    parser.add_argument("--follow")
    parser.add_argument("--shot")
    parser.add_argument("--size", default="1000x700")
    parser.add_argument("url")
    parser.add_argument("host", nargs="?")
    parser.add_argument("port", nargs="?")
    args = parser.parse_args()
    driver = Driver(tuple(int(n) for n in args.size.split("x")))
    try:
        result = shot(driver, args) if args.shot else typed(driver, args) if args.type else scripted(driver, args)
    except RuntimeError as e:
        result = {"error": str(e), "uri": driver.view.get_uri()}
    print(json.dumps(result, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
