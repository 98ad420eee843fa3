"""Real desktop parts for the shell's integration tests: an X display, a
private session bus, a staged install prefix with a fixture server, and the
shell itself as a child process. Everything is per test and torn down after.
"""

import contextlib
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

BINARY_DIR = os.environ.get("NIMBEL_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE_DIR = os.environ.get("NIMBEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SHELL_BINARY = os.path.join(BINARY_DIR, "nimbel-desktop")
# The build's package-type stamp, and the program built once per stamp.
PACKAGE_TYPE = os.environ.get("NIMBEL_PACKAGE_TYPE", "deb")
PACKAGE_TYPES = ("none", "deb", "rpm", "appimage")


def stamped_binary(package_type):
    return os.path.join(BINARY_DIR, "stamped", package_type, "nimbel-desktop")

FIXTURE_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixture_server.py")
IDENTIFIER = "ru.nimbel.desktop"
TITLE = "ВЕЛН-ТОРИК"


SERVER_PREFIX = "[nimbel-server] "

# GLib-style diagnostics of the libraries underneath (WebKit's web process
# complaining about the missing accessibility bus, for one).
LIBRARY_LOG = re.compile(r"^(\*\* )?\(([\w.-]+:)?\d+\): |^\(process:\d+\): ")


def own_lines(text):
    """Lines the shell wrote itself: not relayed from the server, not blank
    and not a library's own diagnostic."""
    return [line for line in text.splitlines()
            if line and not line.startswith(SERVER_PREFIX) and not LIBRARY_LOG.match(line)]


def wait_until(predicate, timeout=60.0, interval=0.05, what="condition"):
    """Polls `predicate` until it returns a true value; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:.0f}s waiting for {what}")
        time.sleep(interval)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie still answers kill(0); it is gone for our purposes.
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def processes_using(path):
    """Live processes (not zombies, not this one) whose environment names
    `path`: a program given a private HOME or XDG directory there, and the
    helper processes it started, which inherit its environment."""
    needle = os.fsencode(path)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle not in f.read():
                    continue
        except OSError:
            continue
        if pid_alive(int(entry)):
            found.append(int(entry))
    return found


def remove_private_tree(path, timeout=30.0):
    """Removes a directory handed to a program as its private HOME or XDG
    directory, once no process using it is left: WebKit's network process
    outlives the program that started it for a moment and may still write
    its storage there."""
    deadline = time.monotonic() + timeout
    while processes_using(path) and time.monotonic() < deadline:
        time.sleep(0.05)
    shutil.rmtree(path, ignore_errors=True)


def group_members(pgid):
    """Live processes (not zombies) whose process group is `pgid`."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[2]) == pgid:
            members.append(int(entry))
    return members


class ReadOnlyCloses:
    """Counts, on a thread of its own, each time a file in `directory` named
    `name` is closed after being opened read-only (inotify's IN_CLOSE_NOWRITE),
    with the time of the first and last; the shell's readiness wait opens its
    port file once per attempt. The watch takes IN_OPEN too, so that two
    closes are never merged into one queued event."""

    IN_OPEN = 0x20
    IN_CLOSE_NOWRITE = 0x10
    IN_NONBLOCK = 0o4000
    IN_CLOEXEC = 0o2000000

    def __init__(self, directory, name):
        import ctypes
        import threading
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(self.IN_NONBLOCK | self.IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, os.fsencode(directory), self.IN_OPEN | self.IN_CLOSE_NOWRITE) < 0:
            os.close(self.fd)
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self.name = os.fsencode(name)
        self.count = 0
        self.first = self.last = None
        self._stop_read, self._stop_write = os.pipe()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        import select
        import struct
        while True:
            ready, _, _ = select.select([self.fd, self._stop_read], [], [])
            if self._stop_read in ready:
                return
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            now = time.monotonic()
            at = 0
            while at < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0")
                at += 16 + length
                if mask & self.IN_CLOSE_NOWRITE and name == self.name:
                    self.count += 1
                    self.first = self.first if self.first is not None else now
                    self.last = now

    def close(self):
        os.write(self._stop_write, b"x")
        self._thread.join(timeout=30)
        for fd in (self.fd, self._stop_read, self._stop_write):
            os.close(fd)


class Display:
    """An Xvfb server on a display number it picks itself: -displayfd makes
    Xvfb take the first number nobody holds (it creates the lock file
    atomically) and write it to a pipe once it accepts connections, so
    parallel tests never share or race for a display."""

    def __init__(self):
        self.number = None
        self.process = None

    def __enter__(self):
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24",
                                             "-nolisten", "tcp"], pass_fds=[write_end],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            os.close(write_end)
        with os.fdopen(read_end, encoding="ascii") as f:
            # Xvfb writes the number when it is ready; end of file first means it exited.
            reported = f.readline().strip()
        if not reported.isdigit():
            self.process.kill()
            self.process.wait(timeout=30)
            raise RuntimeError(f"Xvfb reported no display (exit status {self.process.returncode})")
        self.number = int(reported)
        return self

    @property
    def name(self):
        return f":{self.number}"

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=30)


class WindowManager:
    """openbox on a display, in a process group of its own, with a private
    HOME so no user configuration is read."""

    def __init__(self, display, home):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display.name, "HOME": home,
               "XDG_CONFIG_HOME": os.path.join(home, ".config")}
        self.process = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        from Xlib import display as xdisplay
        d = xdisplay.Display(display.name)
        try:
            check = d.intern_atom("_NET_SUPPORTING_WM_CHECK")
            wait_until(lambda: d.screen().root.get_full_property(check, 0) is not None or self.process.poll() is not None,
                       timeout=30, what="openbox to manage the display")
        finally:
            d.close()
        if self.process.poll() is not None:
            raise RuntimeError("openbox did not start")

    def close(self):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGTERM)
        self.process.wait(timeout=30)


class SessionBus:
    """A private dbus-daemon; its address goes to the shell's environment."""

    def __init__(self):
        self.process = None
        self.address = None

    def __enter__(self):
        # The socket in a directory of our own: the session configuration's
        # place is /tmp, where a stopped daemon leaves its socket behind.
        self.socket_dir = tempfile.mkdtemp(prefix="nimbel-bus-")
        # What the bus starts on request (the accessibility bus's launcher,
        # which WebKit's web process asks for) keeps its files in the bus's
        # directory, not in the real home.
        home = os.path.join(self.socket_dir, "home")
        runtime = os.path.join(self.socket_dir, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CACHE_HOME=os.path.join(home, ".cache"))
        self.process = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1", "--nopidfile",
                                         f"--address=unix:dir={self.socket_dir}"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon printed no address")
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.process.stdout.close()
        # What it started and what outlives it (the accessibility bus's
        # launcher and its own daemon) ends with it.
        end_processes_on_bus(self.address)
        shutil.rmtree(self.socket_dir, ignore_errors=True)


def end_processes_on_bus(address):
    """SIGKILLs this user's processes whose session bus is `address`: what a
    test bus started on request."""
    path = address.split(",", 1)[0]
    end_processes_with(b"DBUS_SESSION_BUS_ADDRESS=" + path.encode())


def end_processes_with_home(home):
    """SIGKILLs this user's processes whose HOME is `home` (a bus's own, so
    only what the bus started): they may outlive the bus, which the shell
    under test must not."""
    end_processes_with(b"HOME=" + home.encode(), exact=True)


def end_processes_with(variable, exact=False):
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            if os.stat(f"/proc/{entry}").st_uid != os.getuid():
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                variables = f.read().split(b"\0")
        except OSError:
            continue
        if any(v == variable if exact else v.startswith(variable) for v in variables):
            try:
                os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass


class RestartableBus:
    """A session dbus-daemon on a fixed socket path, which can be killed and
    started again at the same address, as a session's bus is restarted."""

    def __init__(self, root):
        self.path = os.path.join(root, "session-bus")
        self.address = "unix:path=" + self.path
        self.process = None
        self.start()

    def start(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)
        # As SessionBus: what it starts on request lives in a home of its own.
        home = self.home = os.path.join(os.path.dirname(self.path), "session-bus-home")
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CACHE_HOME=os.path.join(home, ".cache"))
        self.process = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                         "--address=" + self.address],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        if not self.process.stdout.readline().strip():
            raise RuntimeError("dbus-daemon printed no address")

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=30)
        self.process.stdout.close()
        end_processes_with_home(self.home)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
            self.process.stdout.close()
        end_processes_with_home(self.home)


class Prefix:
    """A staged install: bin/nimbel-desktop beside lib/Nimbel/app holding the
    fixture server as app/php/php (and lib/Nimbel/nimbel-server-reaper), plus
    a private HOME and XDG directories."""

    def __init__(self, fixture=None, program=SHELL_BINARY, own_xdg_data=False):
        """The data home is the home's .local/share, so that the shell's data
        directory is the default one; `own_xdg_data` makes it a directory of
        its own instead, and the data directory another one."""
        self.root = tempfile.mkdtemp(prefix="nimbel-it-")
        self.bin = os.path.join(self.root, "bin", "nimbel-desktop")
        self.app_dir = os.path.join(self.root, "lib", "Nimbel", "app")
        self.home = os.path.join(self.root, "home")
        self.default_data_dir = not own_xdg_data
        self.xdg_data = (os.path.join(self.root, "xdg-data") if own_xdg_data
                         else os.path.join(self.home, ".local", "share"))
        self.runtime_dir = os.path.join(self.root, "run")
        self.log_dir = os.path.join(self.root, "fixture-log")
        self.config_path = os.path.join(self.root, "fixture.json")
        for d in (os.path.dirname(self.bin), os.path.join(self.app_dir, "php"), self.home,
                  os.path.join(self.home, ".config"), self.xdg_data, self.log_dir):
            os.makedirs(d, exist_ok=True)
        os.makedirs(self.runtime_dir, mode=0o700, exist_ok=True)
        # A copy, not a link: the shell finds its resources beside its own
        # executable, and the kernel reports a symlink's target as that.
        shutil.copy2(program, self.bin)
        shutil.copy2(FIXTURE_SERVER, os.path.join(self.app_dir, "php", "php"))
        # Installed with the server's resources, as a package has it: the
        # reaper.
        private = os.path.dirname(self.app_dir)
        built = os.path.join(BINARY_DIR, "nimbel-server-reaper")
        if os.path.exists(built):
            shutil.copy2(built, os.path.join(private, "nimbel-server-reaper"))
        self.set_fixture(fixture or {})

    @property
    def data_dir(self):
        return os.path.join(self.xdg_data, IDENTIFIER)

    @property
    def port_file(self):
        return os.path.join(self.data_dir, "server.port")

    @property
    def pid_file(self):
        return os.path.join(self.data_dir, "storage", "runtime", "server.pid")

    def set_fixture(self, fixture):
        tmp = self.config_path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(fixture, f)
        os.replace(tmp, self.config_path)

    def server_start(self, timeout=60):
        path = os.path.join(self.log_dir, "start.json")

        def read():
            try:
                with open(path, encoding="utf-8") as f:
                    return json.load(f)
            except (OSError, ValueError):
                return None
        return wait_until(read, timeout=timeout, what="the fixture server to start")

    def starts(self):
        """Every start of the fixture server so far, oldest first."""
        try:
            with open(os.path.join(self.log_dir, "starts.log"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except (OSError, ValueError):
            return []

    def requests_on(self, port):
        """The requests ("METHOD path") the fixture server on `port` received."""
        try:
            with open(os.path.join(self.log_dir, "requests-by-port.log"), encoding="utf-8") as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        head = f"{port} "
        return [line[len(head):] for line in lines if line.startswith(head)]

    def requests(self):
        try:
            with open(os.path.join(self.log_dir, "requests.log"), encoding="utf-8") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def cleanup(self):
        remove_private_tree(self.root)


class Shell:
    """The shell under test, with its output captured in files."""

    def __init__(self, prefix, display=None, bus=None, args=(), extra_env=None, name="shell", stderr_fd=None):
        """`name` names its output files in the prefix, so that two shells
        on one prefix keep their output apart. `stderr_fd`: a descriptor for
        its standard error instead of the file."""
        self.prefix = prefix
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": prefix.home,
            "XDG_DATA_HOME": prefix.xdg_data,
            "XDG_RUNTIME_DIR": prefix.runtime_dir,
            "XDG_CONFIG_HOME": os.path.join(prefix.home, ".config"),
            "NIMBEL_FIXTURE": prefix.config_path,
            "NIMBEL_FIXTURE_LOG": prefix.log_dir,
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "LANG": "C.UTF-8",
        }
        if display is not None:
            env["DISPLAY"] = display.name
        if bus is not None:
            env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        else:
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(prefix.root, "no-bus")
        # None takes a variable out.
        for key, value in (extra_env or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        self.env = env
        self.stdout_path = os.path.join(prefix.root, name + ".stdout")
        self.stderr_path = os.path.join(prefix.root, name + ".stderr")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([prefix.bin, *args], env=env, stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=err if stderr_fd is None else stderr_fd,
                                            cwd=prefix.root)

    @property
    def pid(self):
        return self.process.pid

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait(self, timeout=60):
        return self.process.wait(timeout=timeout)

    def signal(self, sig):
        self.process.send_signal(sig)

    def stop(self):
        """Ends the shell if it still runs, and anything it left behind."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=20)


class XWindows:
    """Top-level windows of an X display, read with python3-xlib."""

    def __init__(self, display):
        from Xlib import X, display as xdisplay, error, protocol  # noqa: F401
        self.X = X
        # A window may be destroyed between listing and looking: only these
        # errors mean "gone"; anything else (a lost display) is raised.
        self.GONE = (error.BadWindow, error.BadDrawable, error.BadMatch)
        self.protocol = protocol
        self.d = xdisplay.Display(display.name)
        self.root = self.d.screen().root
        self.NET_WM_NAME = self.d.intern_atom("_NET_WM_NAME")
        self.UTF8 = self.d.intern_atom("UTF8_STRING")
        self.WM_PROTOCOLS = self.d.intern_atom("WM_PROTOCOLS")
        self.WM_DELETE = self.d.intern_atom("WM_DELETE_WINDOW")
        self.NET_WM_PID = self.d.intern_atom("_NET_WM_PID")
        self.WM_STATE = self.d.intern_atom("WM_STATE")
        self.WM_CHANGE_STATE = self.d.intern_atom("WM_CHANGE_STATE")
        self.STARTUP_INFO_BEGIN = self.d.intern_atom("_NET_STARTUP_INFO_BEGIN")
        self.STARTUP_INFO = self.d.intern_atom("_NET_STARTUP_INFO")
        # Clients ask the window manager to minimise a window with a
        # WM_CHANGE_STATE message to the root window, and end a launcher's
        # startup sequence with _NET_STARTUP_INFO messages to it; any client
        # that listens to the root sees both, with or without a window manager.
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask | X.PropertyChangeMask)
        self.d.sync()
        self._iconify_requests = set()
        self._startup_messages = []
        self._startup_partial = b""

    def close(self):
        self.d.close()

    def _drain(self):
        while self.d.pending_events():
            event = self.d.next_event()
            if event.type != self.X.ClientMessage:
                continue
            if event.client_type == self.WM_CHANGE_STATE and event.data[1][0] == 3:
                self._iconify_requests.add(event.window.id)
            elif event.client_type in (self.STARTUP_INFO_BEGIN, self.STARTUP_INFO):
                if event.client_type == self.STARTUP_INFO_BEGIN:
                    self._startup_partial = b""
                chunk = bytes(event.data[1])
                end = chunk.find(b"\0")
                self._startup_partial += chunk if end < 0 else chunk[:end]
                if end >= 0:
                    self._startup_messages.append(self._startup_partial.decode("utf-8", "replace"))
                    self._startup_partial = b""

    def iconify_requested(self, w):
        """Whether a request to minimise `w` (WM_CHANGE_STATE to IconicState)
        was sent since this connection was opened."""
        self._drain()
        return w.id in self._iconify_requests

    def startup_messages(self):
        """The startup-notification messages broadcast since this connection
        was opened, such as 'remove: ID="..."'."""
        self._drain()
        return list(self._startup_messages)

    def wm_state(self, w):
        """The ICCCM state a window manager set: 0 withdrawn, 1 normal, 3
        iconic; None when no window manager ever managed the window."""
        try:
            prop = w.get_full_property(self.WM_STATE, self.WM_STATE)
        except Exception:
            return None
        return None if prop is None or not len(prop.value) else int(prop.value[0])

    def _title(self, w):
        try:
            prop = w.get_full_property(self.NET_WM_NAME, self.UTF8)
        except self.GONE:
            return None
        if prop is None:
            return None
        value = prop.value
        return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)

    def find(self, title=TITLE):
        """The top-level windows with this title (mapped or not); under a
        window manager, the client windows inside its frames."""
        found = []
        for w in self.root.query_tree().children:
            if self._title(w) == title:
                found.append(w)
                continue
            try:
                grandchildren = w.query_tree().children
            except Exception:
                continue
            found.extend(c for c in grandchildren if self._title(c) == title)
        return found

    def is_mapped(self, w):
        try:
            return w.get_attributes().map_state == self.X.IsViewable
        except self.GONE:
            return False

    def colour(self, w, x, y):
        """(red, green, blue) of the window's pixel at x, y (24-bit visual)."""
        data = w.get_image(x, y, 1, 1, self.X.ZPixmap, 0xffffffff).data
        data = data.encode("latin-1") if isinstance(data, str) else data
        return data[2], data[1], data[0]

    def picture(self, w):
        """The window's whole content as raw pixel bytes."""
        width, height = self.size(w)
        data = w.get_image(0, 0, width, height, self.X.ZPixmap, 0xffffffff).data
        return data.encode("latin-1") if isinstance(data, str) else data

    def size(self, w):
        g = w.get_geometry()
        return g.width, g.height

    def request_close(self, w):
        event = self.protocol.event.ClientMessage(window=w, client_type=self.WM_PROTOCOLS,
                                                  data=(32, [self.WM_DELETE, self.X.CurrentTime, 0, 0, 0]))
        w.send_event(event)
        self.d.flush()

    def sync(self):
        self.d.sync()


class MapEvents:
    """Every top-level window mapped on a display from now on: a connection
    of its own listens for MapNotify on the root window, so that a window
    shown even for a moment is seen, not only one that is mapped when looked at."""

    def __init__(self, display):
        from Xlib import X, display as xdisplay
        self.X = X
        self.d = xdisplay.Display(display.name)
        self.d.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.d.sync()
        self.windows = []

    def mapped(self):
        """Ids of the windows mapped so far, in order."""
        self.d.sync()
        while self.d.pending_events():
            event = self.d.next_event()
            if event.type == self.X.MapNotify:
                self.windows.append(event.window.id)
        return list(self.windows)

    def close(self):
        self.d.close()


class MapWatcher:
    """Records every window mapped as a child of the root window (every
    top-level window, with or without a window manager) from its creation
    until close(): a map that is undone at once is seen all the same."""

    def __init__(self, display):
        import threading
        from Xlib import X, display as xdisplay
        self.X = X
        self.d = xdisplay.Display(display.name)
        self.d.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.d.sync()
        self.mapped = []  # window ids, in order
        self._stop_read, self._stop_write = os.pipe()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        import select
        while True:
            ready, _, _ = select.select([self.d.fileno(), self._stop_read], [], [])
            while self.d.pending_events():
                event = self.d.next_event()
                if event.type == self.X.MapNotify:
                    self.mapped.append(event.window.id)
            if self._stop_read in ready:
                return

    def close(self):
        """Stops watching, after every event the X server sent until now."""
        os.write(self._stop_write, b"x")
        self._thread.join(timeout=30)
        self.d.close()
        os.close(self._stop_read)
        os.close(self._stop_write)


@contextlib.contextmanager
def desktop(fixture=None, bus=True, display=True, program=SHELL_BINARY):
    """A prefix (with `program` as its shell), and when asked a display and a
    session bus, for one test."""
    prefix = Prefix(fixture, program)
    stack = contextlib.ExitStack()
    try:
        d = stack.enter_context(Display()) if display else None
        b = stack.enter_context(SessionBus()) if bus else None
        yield prefix, d, b
    finally:
        stack.close()
        prefix.cleanup()


class BrowserRecorder:
    """Registers, in the prefix's XDG directories, a default handler for
    http, https, mailto and tel that appends each address it is given to a
    file, the way a desktop's default browser would be started."""

    SCHEMES = ("http", "https", "mailto", "tel")

    def __init__(self, prefix):
        self.log = os.path.join(prefix.root, "browser.log")
        apps = os.path.join(prefix.xdg_data, "applications")
        os.makedirs(apps, exist_ok=True)
        script = os.path.join(prefix.root, "browser.sh")
        with open(script, "w", encoding="utf-8") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.log}"\n')
        os.chmod(script, 0o755)
        mime = ";".join(f"x-scheme-handler/{s}" for s in self.SCHEMES)
        with open(os.path.join(apps, "nimbel-test-browser.desktop"), "w", encoding="utf-8") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                    f"Exec={script} %u\nMimeType={mime};\nNoDisplay=true\n")
        config_home = os.path.join(prefix.home, ".config")
        with open(os.path.join(config_home, "mimeapps.list"), "w", encoding="utf-8") as f:
            f.write("[Default Applications]\n")
            for s in self.SCHEMES:
                f.write(f"x-scheme-handler/{s}=nimbel-test-browser.desktop\n")

    def opened(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return f.read().splitlines()
        except OSError:
            return []


class NotificationService:
    """python3-dbusmock's notification daemon on a private bus, logging each
    Notify call as one line."""

    def __init__(self, bus, log_path, capabilities=None):
        """`capabilities`: a space-separated list the service answers to
        GetCapabilities; by default dbusmock's own, which has body-markup."""
        self.log_path = log_path
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        parameters = ["-p", json.dumps({"capabilities": capabilities})] if capabilities is not None else []
        self.process = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                                         "notification_daemon", *parameters, "-l", log_path],
                                        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self._owned(bus), timeout=30, what="the notification service")

    @staticmethod
    def _owned(bus):
        r = subprocess.run(["gdbus", "call", "--address", bus.address, "--dest", "org.freedesktop.DBus",
                            "--object-path", "/org/freedesktop/DBus", "--method",
                            "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"],
                           capture_output=True, text=True)
        return "true" in r.stdout

    def calls(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return [line.split(" ", 1)[1].rstrip("\n") for line in f if " Notify " in " " + line]
        except OSError:
            return []

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def sound_to_file(home, wav_path):
    """Points ALSA's default device of a HOME at a WAV file."""
    with open(os.path.join(home, ".asoundrc"), "w", encoding="utf-8") as f:
        f.write('pcm.!default {\n  type file\n  slave.pcm "null"\n'
                f'  file "{wav_path}"\n  format "wav"\n}}\n')


def start_shell(prefix, display, bus, **kwargs):
    """The shell with its ALSA default device writing to a file, so that a
    missing sound card adds no message of its own. The keywords are Shell's."""
    sound_to_file(prefix.home, os.path.join(prefix.root, "sound.wav"))
    return Shell(prefix, display, bus, **kwargs)


def wait_running(shell, predicate, what, timeout=90):
    """wait_until, failing at once, with the end of the shell's standard
    error, when the shell ends meanwhile."""
    def check():
        if shell.process.poll() is not None:
            raise AssertionError(f"the shell exited with {shell.process.returncode} while waiting for {what}\n"
                                 + shell.stderr()[-3000:])
        return predicate()
    return wait_until(check, timeout=timeout, what=what)


class TrayHost:
    """A StatusNotifierWatcher on the private bus (the tray tests' own
    stand-in host), and a client for the item that registers with it."""

    WATCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tray", "tray_indicator_watcher.py")

    def __init__(self, bus):
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        self.process = subprocess.Popen(["/usr/bin/python3", self.WATCHER], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        # Its lines are read on a thread of their own: a registration that
        # follows "ready" at once may already sit in the pipe's read buffer,
        # where waiting on the descriptor would never see it.
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read_lines, daemon=True)
        self.reader.start()
        try:
            first = self.lines.get(timeout=30)
        except queue.Empty:
            first = None
        if first != "ready":
            raise RuntimeError("the tray host did not start")
        self.connection = Gio.DBusConnection.new_for_address_sync(
            bus.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.sender = None
        self.path = None

    def _read_lines(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())

    def wait_for_item(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                words = self.lines.get(timeout=max(0.0, deadline - time.monotonic())).split()
            except queue.Empty:
                break
            if len(words) == 3 and words[0] == "registered":
                self.sender = words[1]
                self.path = words[2] if words[2].startswith("/") else "/StatusNotifierItem"
                return
        raise AssertionError("no tray item registered")

    def _call(self, path, interface, method, args, reply_type):
        result = self.connection.call_sync(self.sender, path, interface, method, args,
                                           self.GLib.VariantType.new(reply_type) if reply_type else None,
                                           self.Gio.DBusCallFlags.NONE, 10000, None)
        return result.unpack() if result is not None else None

    def item_property(self, name):
        return self._call(self.path, "org.freedesktop.DBus.Properties", "Get",
                          self.GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")[0]

    def menu_entries(self):
        """(id, label, toggle-type, toggle-state, type) of the menu's top level."""
        menu_path = self.item_property("Menu")
        _, layout = self._call(menu_path, "com.canonical.dbusmenu", "GetLayout",
                               self.GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        entries = []
        for child in layout[2]:
            cid, props, _ = child
            entries.append((cid, props.get("label", ""), props.get("toggle-type", ""),
                            props.get("toggle-state", -1), props.get("type", "")))
        return entries

    def click(self, label):
        menu_path = self.item_property("Menu")
        for cid, text, *_ in self.menu_entries():
            if text.replace("_", "") == label:
                try:
                    self._call(menu_path, "com.canonical.dbusmenu", "Event",
                               self.GLib.Variant("(isvu)", (cid, "clicked", self.GLib.Variant("i", 0), 0)), None)
                except self.GLib.Error as error:
                    # A click that ends the program (quit) may end it before
                    # its reply goes out; the caller checks the outcome.
                    if "NoReply" not in str(error):
                        raise
                return
        raise AssertionError(f"no menu entry {label!r}")

    def close(self):
        self.connection.close_sync(None)
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.reader.join(timeout=30)
        self.process.stdout.close()


def close_until(xw, window, predicate, what, timeout=60):
    """Sends close requests until `predicate` holds: under a bare Xvfb GTK
    now and then drops a WM_DELETE_WINDOW from another client."""
    def resend_and_check():
        if predicate():
            return True
        xw.request_close(window)
        try:
            return wait_until(predicate, timeout=5, what=what)
        except AssertionError:
            return False
    wait_until(resend_and_check, timeout=timeout, what=what)


CLIPBOARD_READER = """
import sys
import gi
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk
text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()
sys.stdout.write("" if text is None else text)
"""


def clipboard_text(display):
    """What the display's clipboard holds as text, asked of its owner as any
    program asks ("" when nothing)."""
    env = dict(os.environ, DISPLAY=display.name, GDK_BACKEND="x11", NO_AT_BRIDGE="1")
    result = subprocess.run(["/usr/bin/python3", "-c", CLIPBOARD_READER], env=env, capture_output=True,
                            timeout=60, check=False)
    return result.stdout.decode("utf-8", "replace")
