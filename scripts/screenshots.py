"""Takes the README's pictures: the window on the demo server and the tray
menu in a real panel (xfce4-panel under openbox on a private Xvfb display,
with a private session bus). Run by scripts/screenshots.sh after a build;
writes the PNG files into the folder given as its argument."""

import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

import gi  # noqa: E402

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402

import harness  # noqa: E402
from test_instance import BareSessionBus, XfcePanel  # noqa: E402

PANEL_HEIGHT = 30


class StagedPrefix:
    """build/stage, the shell and the demo server as installed, with a
    private HOME and XDG directories under `root`."""

    def __init__(self, stage, root):
        self.root = root
        self.bin = os.path.join(stage, "bin", "nimbel-desktop")
        self.home = os.path.join(root, "home")
        self.xdg_data = os.path.join(root, "xdg-data")
        self.runtime_dir = os.path.join(root, "run")
        self.config_path = os.path.join(root, "unused-fixture.json")
        self.log_dir = os.path.join(root, "unused-fixture-log")
        for d in (os.path.join(self.home, ".config"), self.xdg_data):
            os.makedirs(d, exist_ok=True)
        os.makedirs(self.runtime_dir, mode=0o700, exist_ok=True)


def save_png(xw, drawable, x, y, width, height, path):
    data = drawable.get_image(x, y, width, height, xw.X.ZPixmap, 0xffffffff).data
    data = data.encode("latin-1") if isinstance(data, str) else data
    rgb = bytearray(width * height * 3)
    rgb[0::3] = data[2::4]
    rgb[1::3] = data[1::4]
    rgb[2::3] = data[0::4]
    picture = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(rgb)), GdkPixbuf.Colorspace.RGB, False, 8,
                                               width, height, width * 3)
    picture.savev(path, "png", [], [])
    print("wrote", path)


def settled(read, what, timeout=90.0):
    """Waits until two readings half a second apart agree (a page that has
    finished drawing), and returns the last one."""
    last = None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        current = read()
        if current is not None and current == last:
            return current
        last = current
        time.sleep(0.5)
    raise AssertionError(f"{what} did not settle in {timeout:.0f}s")


def main(out_dir, stage):
    os.makedirs(out_dir, exist_ok=True)
    root = tempfile.mkdtemp(prefix="nimbel-shots-")
    prefix = StagedPrefix(os.path.abspath(stage), root)
    with harness.Display() as display:
        wm = harness.WindowManager(display, prefix.home)
        bus = BareSessionBus(root)
        panel = XfcePanel(prefix, display, bus)
        shell = None
        xw = harness.XWindows(display)
        try:
            shell = harness.Shell(prefix, display=display, bus=bus, extra_env={"LANG": "C.UTF-8"})
            window = harness.wait_until(lambda: next((w for w in xw.find() if xw.is_mapped(w)), None),
                                        timeout=90, what="the window")
            width, height = xw.size(window)
            settled(lambda: xw.picture(window), "the window's page")
            save_png(xw, window, 0, 0, width, height, os.path.join(out_dir, "window.png"))

            # The tray item in the panel: the widest run of columns in the
            # panel's strip that differ from its background (the panel's
            # handles at its ends are narrow).
            harness.wait_until(lambda: "NotificationItem" in panel.items() or "StatusNotifierItem" in panel.items(),
                               timeout=60, what="the tray item")
            screen_width = xw.root.get_geometry().width

            def item_columns():
                strip = xw.root.get_image(0, PANEL_HEIGHT // 2, screen_width, 1, xw.X.ZPixmap, 0xffffffff).data
                strip = strip.encode("latin-1") if isinstance(strip, str) else strip
                background = strip[(screen_width // 2) * 4:(screen_width // 2) * 4 + 4]
                runs, start = [], None
                for x in range(screen_width + 1):
                    differs = x < screen_width and strip[x * 4:x * 4 + 4] != background
                    if differs and start is None:
                        start = x
                    elif not differs and start is not None:
                        runs.append((x - start, start, x - 1))
                        start = None
                widest = max(runs, default=None)
                return widest if widest and widest[0] >= 8 else None

            _, first, last = settled(item_columns, "the tray icon")
            x = (first + last) // 2
            menu_width, menu_height = 280, 90
            left = max(0, min(first - 4, screen_width - menu_width))

            def menu_area():
                return xw.root.get_image(left, PANEL_HEIGHT, menu_width, menu_height, xw.X.ZPixmap, 0xffffffff).data

            before = menu_area()
            env = dict(os.environ, DISPLAY=display.name)
            subprocess.run(["xdotool", "mousemove", str(x), str(PANEL_HEIGHT // 2), "click", "1"], env=env, check=True)
            harness.wait_until(lambda: menu_area() != before, timeout=30, what="the tray menu")
            settled(menu_area, "the tray menu")
            save_png(xw, xw.root, left, 0, menu_width, PANEL_HEIGHT + menu_height, os.path.join(out_dir, "tray-menu.png"))
            subprocess.run(["xdotool", "key", "Escape"], env=env, check=False)
        finally:
            xw.close()
            if shell is not None:
                shell.stop()
            panel.close()
            bus.close()
            wm.close()
    harness.remove_private_tree(root)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
