"""What the server's pages can do inside the shell: the navigation rule, the
link interception and the Notification replacement, seen from a real page in
the real program."""

import json
import os
import subprocess
import time
import unittest

from harness import BrowserRecorder, Shell, XWindows, desktop, wait_until

PROBE_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web_probe_page.html")

# The page the probe moves on to: outside iframes added on a timer, a form
# posting to an outside address (upper half of the window) and a link to a
# local address that redirects outside (lower half), for the user to click.
SECOND_PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Second</title></head><body>
<form method=post action="https://example.org/posted"><input type=hidden name=secret value=body>
<button style="position:fixed;left:0;top:0;width:100vw;height:50vh">post</button></form>
<a href="/redirect" style="position:fixed;left:0;top:50vh;width:100vw;height:50vh;display:block">link</a>
<script>
let frames = 0;
const timer = setInterval(() => {
    const f = document.createElement("iframe");
    f.src = "https://example.org/frame-" + (++frames);
    document.body.appendChild(f);
    if (frames === 5) {
        clearInterval(timer);
        fetch("/report", {method: "POST", body: "frames=5"});
    }
}, 100);
</script></body></html>"""


def click(display, window, x, y):
    subprocess.run(["xdotool", "mousemove", "--window", str(window.id), str(x), str(y), "click", "1"],
                   env=dict(os.environ, DISPLAY=display.name), check=True, timeout=30)


def reports(prefix):
    out = {}
    for line in prefix.requests():
        if line.startswith("POST /report "):
            name, _, value = line[len("POST /report "):].partition("=")
            out[name] = json.loads(value)
    return out


class WebContentTest(unittest.TestCase):
    def test_page_sees_a_refusing_bridge_and_outside_addresses_go_to_the_browser(self):
        with open(PROBE_PAGE, encoding="utf-8") as f:
            page = f.read()
        fixture = {"page": page, "responses": {
            "/second": {"body": SECOND_PAGE},
            "/redirect": {"status": 302, "headers": [["Location", "https://example.org/clicked"]]},
        }}
        with desktop(fixture) as (prefix, display, bus):
            browser = BrowserRecorder(prefix)
            shell = Shell(prefix, display, bus)
            try:
                got = wait_until(lambda: (r := reports(prefix)) and "after-mailto" in r and r, timeout=90,
                                 what="the probe page's reports")

                # Notification replacement, with every bridge request refused.
                self.assertEqual(got["construct"], "ok")
                self.assertEqual(got["permission"], "default")
                self.assertEqual(got["assign"], "Readonly property")
                self.assertEqual(got["request"],
                                 "Command plugin:notification|request_permission not allowed by ACL")
                self.assertEqual(got["permission-later"], "default")

                # Link interception: these clicks are cancelled by the shell...
                for name in ("blank", "blank-http", "ctrl", "shift", "mailto-blank", "tel-ctrl"):
                    self.assertIs(got["click-" + name], True, name)
                # ...and these are left to the page.
                for name in ("plain", "alt", "meta", "middle", "ftp"):
                    self.assertIs(got["click-" + name], False, name)

                # The main window stayed on the server through both navigations.
                self.assertTrue(got["after-outside"].startswith("http://127.0.0.1:"), got["after-outside"])
                self.assertTrue(got["after-mailto"].startswith("http://127.0.0.1:"), got["after-mailto"])
                wait_until(lambda: "GET /second" in prefix.requests(), what="the server's own page to load")
                wait_until(lambda: "frames" in reports(prefix), what="the outside iframes")

                # The user posts the form (cancelled: a post is never handed
                # on), then clicks the link, whose redirect goes outside.
                xw = XWindows(display)
                try:
                    window = wait_until(lambda: [w for w in xw.find() if xw.is_mapped(w)], timeout=60,
                                        what="the main window")[0]
                    width, height = xw.size(window)
                    click(display, window, width // 2, height // 4)
                    click(display, window, width // 2, height * 3 // 4)
                finally:
                    xw.close()

                # Only the address the user's click led to reached the browser,
                # once: nothing the page did by itself, no iframe, no post.
                wait_until(lambda: browser.opened(), timeout=30, what="the default browser")
                time.sleep(1.0)  # let a wrongly handed second address arrive
                self.assertEqual(browser.opened(), ["https://example.org/clicked"])
                self.assertFalse([r for r in prefix.requests() if "secret=" in r])
            finally:
                shell.stop()


if __name__ == "__main__":
    unittest.main()
