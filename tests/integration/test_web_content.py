"""What the server's pages can do inside the shell: the navigation rule, the
link interception and the Notification replacement, seen from a real page in
the real program."""

import json
import os
import time
import unittest

from harness import BrowserRecorder, Shell, desktop, wait_until

PROBE_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web_probe_page.html")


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
        with desktop({"page": page}) as (prefix, display, bus):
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

                # Exactly the outside address reached the browser, once.
                wait_until(lambda: browser.opened(), timeout=30, what="the default browser")
                time.sleep(1.0)  # let a wrongly handed second address arrive
                self.assertEqual(browser.opened(), ["https://example.org/outside"])
            finally:
                shell.stop()


if __name__ == "__main__":
    unittest.main()
