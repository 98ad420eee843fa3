"""Whom the shell takes for its server: only a listener of the server's own
process group, on a port from a port file the server wrote. Another account's
listener, another program's port, a listener that never accepts and a stale
port file that cannot be removed get no request, and hold up neither the
start-up limit nor a quit."""

import os
import signal
import subprocess
import threading
import time
import unittest
import urllib.request

from harness import desktop, group_members, own_lines, start_shell, wait_until

# Accepts connections on 127.0.0.1 and reports each, with the first bytes it
# was sent, on its standard output (after a first line with its port).
LISTENER = r"""
import socket
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(16)
print(server.getsockname()[1], flush=True)
while True:
    conn, _ = server.accept()
    conn.settimeout(2)
    try:
        data = conn.recv(200)
    except OSError:
        data = b""
    print("connection " + repr(data), flush=True)
    conn.close()
"""

AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


class Listener:
    """Another program listening on 127.0.0.1, in a session of its own (so
    in no group of the shell's), run through `runner` (e.g. as another user)."""

    def __init__(self, runner=()):
        self.process = subprocess.Popen([*runner, "/usr/bin/python3", "-c", LISTENER], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, start_new_session=True)
        self.port = int(self.process.stdout.readline())
        self._lines = []
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for line in self.process.stdout:
            self._lines.append(line.decode("utf-8", "replace").rstrip("\n"))

    def connections(self):
        return list(self._lines)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(timeout=30)
        self._thread.join(timeout=30)


def port_file_says(prefix, text):
    try:
        with open(prefix.port_file, encoding="utf-8") as f:
            return f.read() == text
    except OSError:
        return False


def open_sockets(pid):
    """The inodes of the sockets among a process's descriptors."""
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    try:
        names = os.listdir(fd_dir)
    except OSError:
        return inodes
    for name in names:
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def connecting_to(pid, port):
    """Whether process `pid` has a connection to 127.0.0.1:`port` that is
    still waiting for the handshake (SYN_SENT)."""
    with open("/proc/net/tcp", encoding="ascii") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    mine = open_sockets(pid)
    return any(len(row) > 9 and row[3] == "02" and row[2] == f"0100007F:{port:04X}" and row[9] in mine
               for row in rows)


def served_start(prefix, number):
    starts = [s for s in prefix.starts() if s["number"] == number]
    return starts[0] if starts and starts[0]["port"] else None


def timed_quit(test, shell, what):
    """SIGTERM, then the shell's exit within a generous limit; the time it
    took is printed, not judged."""
    began = time.monotonic()
    shell.signal(signal.SIGTERM)
    try:
        status = shell.wait(timeout=60)
    except subprocess.TimeoutExpired:
        test.fail(f"SIGTERM {what} was not acted on within 60 s")
    print(f"\nSIGTERM {what}: the shell exited {time.monotonic() - began:.2f} s later", flush=True)
    test.assertEqual(status, 0)


class ForeignListenerTest(unittest.TestCase):
    def test_a_port_file_naming_someone_elses_listener_gets_it_no_connection(self):
        cases = [
            ("another user's listener", AS_NOBODY),
            ("a listener of this user outside the server's group", ()),
        ]
        for name, runner in cases:
            if runner and os.geteuid() != 0:
                print(f"\nskipped ({name}): only root can start a program as another user")
                continue
            with self.subTest(name), Listener(runner) as listener, \
                    desktop({"port_mode": "text", "port_text": f"{listener.port}\n"}) as (prefix, display, bus):
                shell = start_shell(prefix, display, bus)
                try:
                    wait_until(lambda: port_file_says(prefix, f"{listener.port}\n") or shell.process.poll() is not None,
                               timeout=60, what="the port file naming the listener")
                    self.assertEqual(shell.wait(timeout=120), 101)
                    reason = ("a socket of another account (uid 65534)" if runner else
                              f"a socket of pid {listener.process.pid} outside its group")
                    self.assertEqual(own_lines(shell.stderr()),
                                     ["nimbel-server did not become ready in time",
                                      f"[sidecar] port {listener.port} read from {prefix.port_file} was refused: "
                                      + reason])
                    self.assertEqual(listener.connections(), [])
                finally:
                    shell.stop()


class NeverAcceptingListenerTest(unittest.TestCase):
    def test_the_start_up_limit_holds(self):
        with desktop({"port_mode": "backlog"}) as (prefix, display, bus):
            began = time.monotonic()
            shell = start_shell(prefix, display, bus)
            try:
                start = wait_until(lambda: served_start(prefix, 1), timeout=60, what="the server's port")
                # A connection that waited for the kernel's two minutes would
                # come long after this.
                self.assertEqual(shell.wait(timeout=100), 101)
                print(f"\nstart-up given up {time.monotonic() - began:.2f} s after the shell started", flush=True)
                self.assertEqual(own_lines(shell.stderr()),
                                 ["nimbel-server did not become ready in time",
                                  f"[sidecar] port {start['port']} read from {prefix.port_file} was refused: "
                                  "no answer to the connection in time"])
                wait_until(lambda: not group_members(start["pgid"]), timeout=30, what="the server's group to end")
            finally:
                shell.stop()

    def test_sigterm_is_acted_on_while_a_connection_waits(self):
        cases = [
            ("at start-up", {"port_mode": "backlog"}, 1),
            ("at a restart", {"later_starts": {"port_mode": "backlog"}}, 2),
        ]
        for name, fixture, number in cases:
            with self.subTest(name), desktop(fixture) as (prefix, display, bus):
                shell = start_shell(prefix, display, bus)
                try:
                    if number > 1:
                        wait_until(lambda: "GET /" in prefix.requests(), timeout=90, what="the first server's page")
                        first = served_start(prefix, 1)
                        try:
                            urllib.request.urlopen(f"http://127.0.0.1:{first['port']}/exit-now?status=3",
                                                   timeout=30).read()
                        except OSError:
                            pass  # it may go before the answer is out
                    start = wait_until(lambda: served_start(prefix, number), timeout=90, what="the server's port")
                    wait_until(lambda: connecting_to(shell.pid, start["port"]) or shell.process.poll() is not None,
                               timeout=90, interval=0.02, what="the shell's connection to wait")
                    self.assertIsNone(shell.process.poll(), shell.stderr())
                    timed_quit(self, shell, f"{name}, with a connection waiting")
                    wait_until(lambda: not group_members(start["pgid"]), timeout=30, what="the server's group to end")
                finally:
                    shell.stop()


class UnremovablePortFileTest(unittest.TestCase):
    def test_a_read_only_data_dir_with_a_stale_port_file_fails_the_start_naming_it(self):
        if os.geteuid() != 0:
            self.skipTest("a read-only bind mount needs root")
        with Listener() as listener, desktop() as (prefix, display, bus):
            os.makedirs(prefix.data_dir, mode=0o700)
            with open(prefix.port_file, "w", encoding="utf-8") as f:
                f.write(f"{listener.port}\n")
            # The shell in a mount namespace of its own, where the data
            # directory is read-only.
            wrapper = os.path.join(prefix.root, "read-only-data-dir")
            with open(wrapper, "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\n"
                        "exec unshare --mount --propagation private /bin/sh -c "
                        "'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"' "
                        f"'{prefix.data_dir}' '{prefix.bin}' \"$@\"\n")
            os.chmod(wrapper, 0o755)
            prefix.bin = wrapper
            shell = start_shell(prefix, display, bus)
            try:
                self.assertEqual(shell.wait(timeout=60), 101, shell.stderr())
                self.assertEqual(own_lines(shell.stderr()),
                                 [f"failed to remove the stale file {prefix.port_file}: Read-only file system"])
                self.assertFalse(os.path.exists(os.path.join(prefix.log_dir, "start.json")), "a server was started")
                self.assertTrue(port_file_says(prefix, f"{listener.port}\n"))
                self.assertEqual(listener.connections(), [])
            finally:
                shell.stop()


if __name__ == "__main__":
    unittest.main()
