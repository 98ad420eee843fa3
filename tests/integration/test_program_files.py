"""The program as built: one executable that links GTK and WebKit itself,
with no library of the shell's own beside it and no search path of its own."""

import os
import re
import subprocess
import unittest

from harness import BINARY_DIR

STAGE = os.path.join(BINARY_DIR, "stage")
PROGRAM = os.path.join(STAGE, "bin", "nimbel-desktop")
RESOURCES = os.path.join(STAGE, "lib", "Nimbel")


def dynamic_section(path):
    return subprocess.run(["readelf", "-dW", path], capture_output=True, text=True, check=True).stdout


def needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic_section(path))


class ProgramFilesTest(unittest.TestCase):
    def test_one_executable_links_the_toolkit_and_the_web_engine(self):
        libraries = needed(PROGRAM)
        for name in ("libgtk-3.so", "libwebkit2gtk-4.1.so", "libgio-2.0.so"):
            self.assertTrue(any(n.startswith(name) for n in libraries), (name, libraries))
        self.assertEqual([n for n in libraries if "nimbel" in n], [])
        self.assertNotRegex(dynamic_section(PROGRAM), r"\((RPATH|RUNPATH)\)")

    def test_beside_it_only_the_server_and_its_reaper(self):
        self.assertFalse(os.path.exists(os.path.join(RESOURCES, "shell")))
        shared = [n for n in os.listdir(RESOURCES) if n.endswith(".so")]
        self.assertEqual(shared, [])
        self.assertTrue(os.access(os.path.join(RESOURCES, "nimbel-server-reaper"), os.X_OK))


if __name__ == "__main__":
    unittest.main()
