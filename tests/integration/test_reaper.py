"""The server's reaper against the real program: killed, the server and its
group go with it and the line names the reaper; stopped, it never keeps the
shell from quitting; the shell killed, the whole group gets its SIGTERM and
the grace before the SIGKILL, and a start right after finds the directory
still held until the old server's files are gone."""

import errno
import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest
import urllib.request

from harness import (BINARY_DIR, SOURCE_DIR, desktop, group_members, own_lines, pid_alive,
                     start_shell, wait_running, wait_until)

# A server that ignores SIGTERM and a child in its group that does too.
STUBBORN = {"ignore_sigterm": True, "child": True}
NO_PROBLEMS = json.dumps({"has_problems": False, "problem_domains": [], "last_new_problem_at": None,
                          "notifications_sound_enabled": False, "release": None})
REAPER_KILLED = "[sidecar] nimbel-server-reaper was killed by signal 9 (SIGKILL)"


def parent_of(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def kill_quietly(pids, sig=signal.SIGKILL):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except (ProcessLookupError, PermissionError):
            pass


class KilledReaperTest(unittest.TestCase):
    def test_a_killed_reaper_takes_the_server_and_its_group_along_and_is_named(self):
        with desktop(STUBBORN) as (prefix, display, bus):
            shell = start_shell(prefix, display, bus)
            start = None
            try:
                wait_running(shell, lambda: "GET /api/tray-status" in prefix.requests(), "the first poll")
                start = prefix.server_start()
                reaper = parent_of(start["pid"])
                self.assertNotEqual(reaper, shell.pid, "the server runs without a reaper")
                os.kill(reaper, signal.SIGKILL)
                wait_until(lambda: not pid_alive(start["pid"]), timeout=30, what="the server to end with its reaper")
                wait_until(lambda: not group_members(start["pgid"]), timeout=30,
                           what="the server's group to end with its reaper")
                wait_running(shell, lambda: REAPER_KILLED in own_lines(shell.stderr()), "the line naming the reaper")
                self.assertNotIn("[sidecar] nimbel-server was killed by signal 9 (SIGKILL)", own_lines(shell.stderr()))
                # Started again, and never beside the old one.
                wait_running(shell, lambda: len(prefix.starts()) >= 2, "the server's second start")
                self.assertFalse(pid_alive(start["pid"]) or pid_alive(start["child_pid"]))
                second = prefix.starts()[1]
                shell.signal(signal.SIGTERM)
                self.assertEqual(shell.wait(timeout=60), 0)
                wait_until(lambda: not group_members(second["pgid"]), timeout=30, what="the second group to end")
            finally:
                shell.stop()
                if start:
                    kill_quietly(group_members(start["pgid"]))


class RestartedServerTest(unittest.TestCase):
    def test_the_reaper_of_a_restarted_server_removes_the_shells_leftovers(self):
        from test_lifetime import leftovers
        with desktop() as (prefix, display, bus):
            shell = start_shell(prefix, display, bus)
            starts = []
            try:
                wait_running(shell, lambda: "GET /api/tray-status" in prefix.requests(), "the first poll")
                wait_running(shell, lambda: leftovers(prefix, shell.pid), "the tray pictures and sandbox records")
                first = prefix.server_start()
                starts.append(first)
                port = prefix.starts()[0]["port"]
                try:
                    urllib.request.urlopen(f"http://127.0.0.1:{port}/exit-now?status=1", timeout=10).read()
                except OSError:
                    pass  # it may go before it answers
                wait_running(shell, lambda: len(prefix.starts()) >= 2 and prefix.starts()[1].get("port"),
                        "the server's second start")
                second = prefix.starts()[1]
                starts.append(second)
                wait_running(shell, lambda: second["port"] and "GET /api/tray-status" in prefix.requests_on(second["port"]),
                        "a poll of the second server")
                left = leftovers(prefix, shell.pid)
                self.assertTrue(left)
                shell.signal(signal.SIGKILL)
                shell.wait(timeout=30)
                # Only the second server's reaper is left to remove them.
                wait_until(lambda: not group_members(second["pgid"]), timeout=30, what="the second group to end")
                wait_until(lambda: not any(os.path.exists(path) for path in left), timeout=30,
                           what=f"the leftovers {left} to go")
            finally:
                shell.stop()
                for start in starts:
                    kill_quietly(group_members(start["pgid"]))


class StoppedReaperTest(unittest.TestCase):
    def test_a_stopped_reaper_never_keeps_the_shell_from_quitting(self):
        with desktop(STUBBORN) as (prefix, display, bus):
            shell = start_shell(prefix, display, bus)
            start = reaper = None
            try:
                wait_running(shell, lambda: "GET /api/tray-status" in prefix.requests(), "the first poll")
                start = prefix.server_start()
                reaper = parent_of(start["pid"])
                os.kill(reaper, signal.SIGSTOP)
                shell.signal(signal.SIGTERM)
                # The grace, the reaper's own bound and room for a loaded machine.
                self.assertEqual(shell.wait(timeout=60), 0)
                self.assertFalse(pid_alive(reaper), "the stopped reaper outlived the shell")
                wait_until(lambda: not group_members(start["pgid"]), timeout=30, what="the server's group to end")
                self.assertFalse(os.path.exists(prefix.port_file), "port file left behind")
                self.assertFalse(os.path.exists(prefix.pid_file), "pid file left behind")
            finally:
                if reaper:
                    kill_quietly([reaper], signal.SIGCONT)
                shell.stop()
                if start:
                    kill_quietly(group_members(start["pgid"]))


class KilledShellTest(unittest.TestCase):
    def test_the_whole_group_gets_sigterm_and_the_grace_before_the_sigkill(self):
        # Both trap SIGTERM and write a note 0.3 s after it: the notes exist
        # only when the signal went to the group, not just its leader, and the
        # SIGKILL came after the grace.
        with desktop({"term_note": 0.3}) as (prefix, display, bus):
            shell = start_shell(prefix, display, bus)
            start = None
            try:
                wait_running(shell, lambda: "GET /api/tray-status" in prefix.requests(), "the first poll")
                start = prefix.server_start()
                shell.signal(signal.SIGKILL)
                shell.wait(timeout=30)
                wait_until(lambda: not group_members(start["pgid"]), timeout=30, what="the server's group to end")
                for name in ("server", "child"):
                    self.assertTrue(os.path.exists(os.path.join(prefix.log_dir, "term-note-" + name)),
                                    f"the {name} had no time after its SIGTERM")
            finally:
                shell.stop()
                if start:
                    kill_quietly(group_members(start["pgid"]))

    def test_a_start_right_after_a_killed_shell_keeps_its_port_and_pid_files(self):
        # The old server takes its whole grace; a start meanwhile must not run
        # beside it, and the old reaper's clean-up must not take the new
        # server's files.
        with desktop(STUBBORN) as (prefix, display, bus):
            first = start_shell(prefix, display, bus)
            second = None
            starts = []
            try:
                wait_running(first, lambda: "GET /api/tray-status" in prefix.requests(), "the first poll")
                starts.append(prefix.server_start())
                old_reaper = parent_of(starts[0]["pid"])
                first.signal(signal.SIGKILL)
                first.wait(timeout=30)
                second = start_shell(prefix, display, bus, name="second")
                wait_running(second, lambda: len(prefix.starts()) >= 2, "the second shell's server", timeout=120)
                new = prefix.starts()[1]
                starts.append(new)
                self.assertFalse(group_members(starts[0]["pgid"]),
                                 "the second server started while the first one's group still ran")
                wait_running(second, lambda: os.path.exists(prefix.port_file) and os.path.exists(prefix.pid_file),
                        "the second server's files")
                # Past the old reaper's whole clean-up, the files are still there.
                wait_until(lambda: not pid_alive(old_reaper), timeout=30, what="the old reaper to end")
                self.assertTrue(os.path.exists(prefix.port_file), "the new server's port file was removed")
                self.assertTrue(os.path.exists(prefix.pid_file), "the new server's pid file was removed")
                second.signal(signal.SIGTERM)
                self.assertEqual(second.wait(timeout=60), 0)
            finally:
                first.stop()
                if second:
                    second.stop()
                for start in starts:
                    kill_quietly(group_members(start["pgid"]))


REAPER = os.path.join(BINARY_DIR, "nimbel-server-reaper")


class DirectReaper:
    """The reaper run as the shell runs it: lifeline on 3, report pipe on 4,
    `held` (descriptors) from 5 on."""

    def __init__(self, cwd, grace_ms, port_file, pid_file, program, held=()):
        import socket
        self.lifeline, far = socket.socketpair()
        report_read, report_write = os.pipe()
        sources = [far.fileno(), report_write, *held]

        def arrange():
            # Above everything first, then into place: no dup2 overwrites a
            # source; then nothing else stays open.
            lifted = [fcntl_dup_above(fd, 256) for fd in sources]
            for number, fd in enumerate(lifted, start=3):
                os.dup2(fd, number)
            os.closerange(3 + len(lifted), 4096)
        self.process = subprocess.Popen([REAPER, str(grace_ms), port_file, pid_file, program, program,
                                         *ARGS_OF[program]],
                                        cwd=cwd, preexec_fn=arrange, close_fds=False, stdin=subprocess.DEVNULL)
        far.close()
        os.close(report_write)
        self.report = os.fdopen(report_read, "rb", buffering=0)

    def close(self):
        self.lifeline.close()
        self.report.close()
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=30)

    def record(self):
        data = b""
        while len(data) < 5:
            chunk = self.report.read(5 - len(data))
            if not chunk:
                break
            data += chunk
        return data[:1].decode("ascii"), int.from_bytes(data[1:5], "little", signed=True) if len(data) == 5 else None

    def send(self, tag, text):
        self.lifeline.sendall(tag.encode("ascii") + os.fsencode(text) + b"\0")


def fcntl_dup_above(fd, lowest):
    import fcntl
    return fcntl.fcntl(fd, fcntl.F_DUPFD, lowest)


ARGS_OF = {"/bin/sleep": ["1000"]}


class DirectReaperTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="nimbel-reaper-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def test_relative_paths_are_refused(self):
        absolute = os.path.join(self.root, "server.pid")
        for port_file, pid_file in (("server.port", absolute), (absolute, "storage/server.pid")):
            with self.subTest(port_file=port_file, pid_file=pid_file):
                reaper = DirectReaper(self.root, 1500, port_file, pid_file, "/bin/sleep")
                self.addCleanup(reaper.close)
                self.assertEqual(reaper.record(), ("E", errno.EINVAL))
                self.assertEqual(reaper.process.wait(timeout=30), 127)

    def test_leftovers_named_by_relative_paths_are_left_alone(self):
        port_file, pid_file = os.path.join(self.root, "server.port"), os.path.join(self.root, "server.pid")
        for name in ("kept", "removed"):
            os.makedirs(os.path.join(self.root, name, "inside"))
        for path in (port_file, pid_file):
            open(path, "w", encoding="ascii").close()
        reaper = DirectReaper(self.root, 1500, port_file, pid_file, "/bin/sleep")
        self.addCleanup(reaper.close)
        tag, server = reaper.record()
        self.assertEqual(tag, "P")
        reaper.send("D", "kept")
        reaper.send("D", os.path.join(self.root, "removed"))
        reaper.lifeline.close()
        self.assertEqual(reaper.process.wait(timeout=30), 0)
        self.assertFalse(pid_alive(server))
        self.assertTrue(os.path.isdir(os.path.join(self.root, "kept", "inside")), "a relative path was removed")
        self.assertFalse(os.path.exists(os.path.join(self.root, "removed")))
        self.assertFalse(os.path.exists(port_file) or os.path.exists(pid_file))

    def test_what_it_holds_is_held_until_its_clean_up_is_done(self):
        import fcntl
        port_file, pid_file = os.path.join(self.root, "server.port"), os.path.join(self.root, "server.pid")
        lock_path = os.path.join(self.root, "lock")
        lock = os.open(lock_path, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(lock, fcntl.LOCK_EX)
        # A program that ignores SIGTERM: the reaper's clean-up takes its grace.
        ARGS_OF["/bin/sh"] = ["-c", "trap '' TERM; while :; do sleep 0.1; done"]
        reaper = DirectReaper(self.root, 1500, port_file, pid_file, "/bin/sh", held=[lock])
        self.addCleanup(reaper.close)
        self.assertEqual(reaper.record()[0], "P")
        os.close(lock)
        reaper.lifeline.close()
        other = os.open(lock_path, os.O_RDWR)
        try:
            with self.assertRaises(BlockingIOError, msg="the lock was let go before the clean-up"):
                fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.assertEqual(reaper.process.wait(timeout=30), 0)
            fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.close(other)


class TrayFolderTest(unittest.TestCase):
    def test_a_removed_picture_folder_is_made_again_when_the_picture_changes(self):
        problems = json.dumps({"has_problems": True, "problem_domains": ["a.example"], "last_new_problem_at": "A",
                               "notifications_sound_enabled": False, "release": None})
        # The first poll finds no problems; every later one finds some.
        with desktop({"status_sequence": [{"status_body": NO_PROBLEMS}], "status_body": problems}) as \
                (prefix, display, bus):
            shell = start_shell(prefix, display, bus)
            try:
                folders = wait_running(shell, lambda: glob.glob(os.path.join(prefix.runtime_dir, "nimbel-tray-*")),
                                  "the tray's picture folder")
                self.assertEqual(len(folders), 1, folders)
                shutil.rmtree(folders[0])
                # The next poll, 20 s on, asks for the problem picture.
                wait_running(shell, lambda: os.path.isdir(folders[0]), "the picture folder made again", timeout=120)
                with open(os.path.join(SOURCE_DIR, "resources", "icons", "icon-error.png"), "rb") as f:
                    problem_picture = f.read()
                wait_running(shell, lambda: any(open(path, "rb").read() == problem_picture
                                           for path in glob.glob(os.path.join(folders[0], "*.png"))),
                        "the problem picture, as the embedded PNG, in the folder")
                self.assertEqual([line for line in own_lines(shell.stderr()) if "picture folder" in line],
                                 [f"[tray] the picture folder {folders[0]} was removed; made it again"])
                shell.signal(signal.SIGTERM)
                self.assertEqual(shell.wait(timeout=60), 0)
                self.assertFalse(os.path.exists(folders[0]), "the picture folder outlived the shell")
            finally:
                shell.stop()


if __name__ == "__main__":
    unittest.main()
