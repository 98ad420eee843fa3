"""Whatever ends the shell, nothing of its server outlives it: the display
going away, SIGKILL, an abort. Limits the shell cannot run under end it
before anything starts, with one line. A server that dies just after it is
ready is given up like one that never starts, and leaves nothing behind."""

import contextlib
import glob
import os
import signal
import unittest
import urllib.request

from harness import Shell, desktop, group_members, own_lines, pid_alive, wait_running, wait_until

GAVE_UP = "[sidecar] nimbel-server could not be started again; not trying any more"
# A server that ignores SIGTERM, a child in its group that does too, and a
# daemon in a session of its own that does too.
STUBBORN = {"ignore_sigterm": True, "child": True, "daemon": True}


def leftovers(prefix, shell_pid):
    """The tray's picture directories and the shell's web sandbox records in
    the runtime directory."""
    return (glob.glob(os.path.join(prefix.runtime_dir, "nimbel-tray-*")) +
            glob.glob(os.path.join(prefix.runtime_dir, ".flatpak", f"webkit-{shell_pid}-*")))


def server_pids(start):
    return [start["pid"], start["child_pid"], start["daemon_pid"]]


def end_what_is_left(start):
    """After a failure: the test's own server processes must not linger."""
    for pgid in (start["pgid"], start.get("daemon_pid")):
        if pgid:
            try:
                os.killpg(pgid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass


class ShellEndTest(unittest.TestCase):
    def assert_everything_gone(self, prefix, start, shell_pid):
        wait_until(lambda: not group_members(start["pgid"]), timeout=60, what="the server's group to end")
        wait_until(lambda: not any(pid_alive(p) for p in server_pids(start)), timeout=60,
                   what="the server, its child and its daemon to end")
        wait_until(lambda: not os.path.exists(prefix.port_file) and not os.path.exists(prefix.pid_file),
                   timeout=60, what="the port and pid files to go")
        wait_until(lambda: not leftovers(prefix, shell_pid), timeout=60,
                   what="the tray pictures and sandbox records to go")

    def start(self, prefix, display, bus):
        wrapped(prefix, ["prlimit", "--core=0"])  # some cases end it with SIGSEGV or SIGABRT
        shell = Shell(prefix, display, bus)
        wait_running(shell, lambda: "GET /api/tray-status" in prefix.requests(), "the first poll")
        start = prefix.server_start()
        self.assertTrue(all(pid_alive(p) for p in server_pids(start)))
        wait_until(lambda: glob.glob(os.path.join(prefix.runtime_dir, "nimbel-tray-*")), timeout=60,
                   what="the tray's picture directory")
        return shell, start

    def test_losing_the_display_stops_the_server_like_a_termination_signal(self):
        with desktop(STUBBORN) as (prefix, display, bus):
            shell, start = self.start(prefix, display, bus)
            try:
                display.process.kill()
                display.process.wait(timeout=30)
                self.assertEqual(shell.wait(timeout=60), 0)
                lines = own_lines(shell.stderr())
                self.assertEqual([line for line in lines if "display" in line],
                                 [f"lost the connection to the display {display.name}; stopping"])
                self.assert_everything_gone(prefix, start, shell.pid)
            finally:
                shell.stop()
                end_what_is_left(start)

    def test_a_death_no_handler_sees_leaves_nothing_of_the_server(self):
        for sig in (signal.SIGKILL, signal.SIGABRT, signal.SIGSEGV):
            with self.subTest(signal=sig.name), desktop(STUBBORN) as (prefix, display, bus):
                shell, start = self.start(prefix, display, bus)
                try:
                    shell.signal(sig)
                    self.assertEqual(shell.wait(timeout=60), -sig)
                    self.assert_everything_gone(prefix, start, shell.pid)
                finally:
                    shell.stop()
                    end_what_is_left(start)


def wrapped(prefix, command):
    """Makes the prefix's program start through `command` (a list)."""
    real = prefix.bin + ".real"
    os.rename(prefix.bin, real)
    with open(prefix.bin, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nexec " + " ".join(command) + f" {real} \"$@\"\n")
    os.chmod(prefix.bin, 0o755)


def owned_by(prefix, uid):
    for root, dirs, files in os.walk(prefix.root):
        for name in dirs + files:
            os.lchown(os.path.join(root, name), uid, uid)
    os.lchown(prefix.root, uid, uid)


class LimitsTest(unittest.TestCase):
    # A user id nobody else on the machine runs as: RLIMIT_NPROC counts every
    # process of the user, and binds only users other than root.
    SPARE_UID = 62000 + os.getpid() % 1000

    def test_limits_the_shell_cannot_run_under_end_it_before_the_server_starts(self):
        uid = self.SPARE_UID
        cases = [
            ("descriptors", ["prlimit", "--nofile=40:40"], False,
             "resource limits too low: the open file limit (RLIMIT_NOFILE) is 40, the shell needs at least 256"),
            ("address space", ["prlimit", f"--as={4 << 30}"], False,
             "resource limits too low: the address space limit (RLIMIT_AS) is 4294967296 bytes, the shell needs "
             "at least 8589934592 bytes"),
            ("tasks of another user", ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                                       "prlimit", "--nproc=40:40"], True,
             "resource limits too low: the process limit (RLIMIT_NPROC) is 40 and this user runs "),
        ]
        for name, command, as_user, line in cases:
            with self.subTest(name), desktop({}, bus=not as_user) as (prefix, display, bus):
                wrapped(prefix, command)
                if as_user:
                    owned_by(prefix, uid)
                shell = Shell(prefix, display, bus)
                try:
                    self.assertEqual(shell.wait(timeout=60), 101, shell.stderr()[-2000:])
                    lines = own_lines(shell.stderr())
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith(line), lines)
                    self.assertEqual(prefix.starts(), [])
                finally:
                    shell.stop()

    def test_a_low_soft_descriptor_limit_is_raised_to_the_hard_one(self):
        with desktop({}) as (prefix, display, bus):
            wrapped(prefix, ["prlimit", "--nofile=40:4096"])
            shell = Shell(prefix, display, bus)
            try:
                wait_running(shell, lambda: "GET /api/tray-status" in prefix.requests(), "the first poll")
                with open(f"/proc/{shell.pid}/limits", encoding="ascii") as f:
                    row = [line for line in f if line.startswith("Max open files")][0]
                self.assertEqual(row.split()[3:5], ["4096", "4096"], row)
                shell.signal(signal.SIGTERM)
                self.assertEqual(shell.wait(timeout=60), 0)
            finally:
                shell.stop()


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class ShortRunTest(unittest.TestCase):
    def check_gives_up(self, fixture):
        with desktop(fixture) as (prefix, display, bus):
            shell = Shell(prefix, display, bus)
            try:
                # The first server, once the window has shown it, is told to
                # exit; every later one exits 3 s after it is ready, which a
                # running shell sees at once however slow its own start was.
                wait_running(shell, lambda: "GET /" in prefix.requests(), "the first server to be shown", timeout=120)
                with open(prefix.port_file, encoding="ascii") as f:
                    port = int(f.read())
                with contextlib.suppress(OSError):
                    urllib.request.urlopen(f"http://127.0.0.1:{port}/exit-now?status=0", timeout=10).read()
                # The second server has answered (the window loads it) and its
                # run is over: from here on each restart is the same.
                wait_running(shell, lambda: len([s for s in prefix.starts() if s["number"] == 3]) > 0,
                        "the third start", timeout=120)
                before = (descriptors(shell.pid), threads(shell.pid))
                wait_running(shell, lambda: GAVE_UP in own_lines(shell.stderr()), "the shell to give up", timeout=300)
                after = (descriptors(shell.pid), threads(shell.pid))
                starts = [s for s in prefix.starts() if s["port"]]
                self.assertEqual(len(starts), 6, "one start and five that ended soon after they were ready")
                # Three restarts lie between the two looks; each one that
                # leaked would have left its relay's two pipes and threads.
                self.assertLessEqual(after[0], before[0] + 2, (before, after))
                self.assertLessEqual(after[1], before[1] + 2, (before, after))
                for s in starts:
                    wait_until(lambda: not group_members(s["pgid"]), timeout=60, what="a server's group")
                if fixture.get("daemon"):
                    with open(os.path.join(prefix.log_dir, "daemons.log"), encoding="ascii") as f:
                        daemons = [int(line) for line in f if line.strip()]
                    self.assertEqual(len(daemons), 6)
                    wait_until(lambda: not any(pid_alive(p) for p in daemons), timeout=60,
                               what="every daemon a server left")
                shell.signal(signal.SIGTERM)
                self.assertEqual(shell.wait(timeout=60), 0)
            finally:
                shell.stop()
                try:
                    with open(os.path.join(prefix.log_dir, "daemons.log"), encoding="ascii") as f:
                        for line in f:
                            end_what_is_left({"pgid": None, "daemon_pid": int(line)})
                except OSError:
                    pass

    def test_a_server_that_exits_soon_after_it_is_ready_is_given_up(self):
        self.check_gives_up({"later_starts": {"exit_after_ready": 3}})

    def test_a_server_that_leaves_a_daemon_each_time_is_given_up_and_the_daemons_go(self):
        self.check_gives_up({"later_starts": {"exit_after_ready": 3}, "daemon": True})


if __name__ == "__main__":
    unittest.main()
