"""The program's three files as built: what each loads, and that the window
stage holds none of the core's code (one copy of its state in the process)."""

import os
import re
import subprocess
import unittest

from harness import BINARY_DIR

STAGE = os.path.join(BINARY_DIR, "stage")
PROGRAM = os.path.join(STAGE, "bin", "nimbel-desktop")
CORE = os.path.join(STAGE, "lib", "Nimbel", "shell", "libnimbel-desktop-core.so")
WINDOW = os.path.join(STAGE, "lib", "Nimbel", "shell", "nimbel-desktop-window.so")
CORE_LIBRARIES = ("libnimbel_common.a", "libnimbel_config.a", "libnimbel_sidecar.a", "libnimbel_launch.a",
                  "libnimbel_platform_app.a")
GUI_LIBRARIES = ("libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so",
                 "libsoup-3.0.so", "libasound.so", "libX11.so")


def needed(path):
    out = subprocess.run(["readelf", "-dW", path], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def exported(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    return [line.split()[-1] for line in out.splitlines() if line.strip()]


class ProgramFilesTest(unittest.TestCase):
    def test_only_the_window_stage_needs_a_gui_library(self):
        for path in (PROGRAM, CORE):
            with self.subTest(os.path.basename(path)):
                libraries = needed(path)
                self.assertIn("libgio-2.0.so.0", libraries + needed(CORE))
                self.assertEqual([n for n in libraries if n.startswith(GUI_LIBRARIES)], [])
        window = needed(WINDOW)
        for name in ("libgtk-3.so", "libwebkit2gtk-4.1.so", "libnimbel-desktop-core.so"):
            self.assertTrue(any(n.startswith(name) for n in window), (name, window))
        self.assertIn("libnimbel-desktop-core.so", needed(PROGRAM))

    def test_the_window_stage_takes_nothing_of_the_core_twice_and_offers_its_entry_alone(self):
        with open(os.path.join(BINARY_DIR, "nimbel-desktop-window.map"), encoding="utf-8", errors="replace") as f:
            link_map = f.read()
        # The map's first section, up to the next heading at a line's start.
        pulled = re.split(r"\n(?=[A-Z][a-z]+ [a-z])", link_map)[0] if link_map.startswith("Archive member") else ""
        self.assertTrue(pulled, "the link map lists no archive members")
        members = re.findall(r"^(\S+\.a)\((\S+)\)", pulled, re.MULTILINE)
        self.assertTrue(any(os.path.basename(a) == "libnimbel_platform.a" for a, _ in members), members[:5])
        twice = sorted({f"{os.path.basename(a)}({m})" for a, m in members if os.path.basename(a) in CORE_LIBRARIES})
        self.assertEqual(twice, [])
        self.assertEqual(exported(WINDOW), ["nimbel_run_window_stage"])


if __name__ == "__main__":
    unittest.main()
