"""The installed package: /usr/bin/nimbel-desktop finds its server in
/usr/lib/Nimbel, shows the demo's page in its window, and stops cleanly."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from harness import TITLE, Display, SessionBus, XWindows, group_members, wait_until  # noqa: E402


def main():
    home = tempfile.mkdtemp(prefix="nimbel-pkg-")
    data_dir = os.path.join(home, ".local", "share", "ru.nimbel.desktop")
    with Display() as display, SessionBus() as bus:
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "DISPLAY": display.name,
               "DBUS_SESSION_BUS_ADDRESS": bus.address, "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
               "LIBGL_ALWAYS_SOFTWARE": "1", "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8"}
        out = open(os.path.join(home, "shell.log"), "wb")
        shell = subprocess.Popen(["/usr/bin/nimbel-desktop"], env=env, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=subprocess.STDOUT)
        xw = XWindows(display)
        try:
            wait_until(lambda: [w for w in xw.find(TITLE) if xw.is_mapped(w)], timeout=90, what="the main window")
            port_file = os.path.join(data_dir, "server.port")
            port = int(wait_until(lambda: os.path.exists(port_file) and open(port_file).read().strip(),
                                  timeout=30, what="the port file"))
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as r:
                page = r.read().decode("utf-8")
            assert "ВЕЛН-ТОРИК" in page, "the demo's page"
            # What the page loads (its style and the script that keeps it
            # current) is in the package.
            for asset in ("/assets/style.css", "/assets/live.js"):
                assert f'"{asset}"' in page, asset
                with urllib.request.urlopen(f"http://127.0.0.1:{port}{asset}", timeout=10) as r:
                    assert r.status == 200 and r.read(), asset
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/tray-status", timeout=10) as r:
                assert r.status == 200
            pgid = os.getpgid(int(open(os.path.join(data_dir, "storage", "runtime", "server.pid")).read()))
            shell.send_signal(signal.SIGTERM)
            assert shell.wait(timeout=30) == 0, "exit status"
            wait_until(lambda: not group_members(pgid), timeout=30, what="the server to stop")
            assert not os.path.exists(port_file), "port file left behind"
        finally:
            xw.close()
            if shell.poll() is None:
                shell.kill()
                shell.wait()
            out.close()
            with open(os.path.join(home, "shell.log"), "rb") as f:
                sys.stdout.write(f.read().decode("utf-8", "replace")[-3000:])
            shutil.rmtree(home, ignore_errors=True)
    print("installed shell: ok")


if __name__ == "__main__":
    main()
