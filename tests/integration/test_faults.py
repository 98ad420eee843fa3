"""Faults against the real program: what the local server, the desktop and
the file system can do wrong, and what the shell must still do — keep running
and responsive, report only what it reports, and leave no server process and
no port or pid file behind when it stops."""

import errno
import json
import os
import signal
import stat
import subprocess
import time
import unittest

from harness import (SERVER_PREFIX, TITLE, MapEvents, NotificationService, TrayHost, XWindows, desktop,
                     group_members, own_lines, pid_alive, start_shell, wait_running, wait_until)

PREFIX = SERVER_PREFIX
MAX_PIECE = 64 * 1024


def status(**fields):
    body = {"has_problems": False, "problem_domains": [], "last_new_problem_at": None,
            "notifications_sound_enabled": True, "release": None}
    body.update(fields)
    return json.dumps(body)


def notify_line(body):
    exe = "nimbel-desktop"
    return f'Notify "{exe}" 0 "{exe}" "{TITLE}" "{body}" [] {{}} -1'


def polls(prefix):
    return sum(1 for line in prefix.requests() if line == "GET /api/tray-status")


def raw(path):
    with open(path, "rb") as f:
        return f.read()


def latin1(data):
    """Bytes as the fixture's text-as-latin1 form."""
    return data.decode("latin-1")


def resident_kib(pid):
    """The resident memory of a process, 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def mapped_windows(xw):
    return [w for w in xw.find(TITLE) if xw.is_mapped(w)]


def assert_nothing_left(test, prefix, start, extra_pids=()):
    wait_until(lambda: not group_members(start["pgid"]), timeout=30, what="the server's process group to end")
    for pid in extra_pids:
        test.assertFalse(pid_alive(pid), f"process {pid} of the server's group survived")
    test.assertFalse(os.path.exists(prefix.port_file), "port file left behind")
    test.assertFalse(os.path.exists(prefix.pid_file), "pid file left behind")


def quit_cleanly(test, shell, prefix, start):
    """SIGTERM runs the quit path: exit 0, the server's group and files gone."""
    shell.signal(signal.SIGTERM)
    code = shell.wait(timeout=60)
    if code != 0:
        tail = shell.stderr()[-2000:] if os.path.isfile(shell.stderr_path) else ""
        test.fail(f"the shell exited with {code} instead of 0\n{tail}")
    assert_nothing_left(test, prefix, start)


def assert_window_responds(test, xw):
    """A close request is handled by the main loop: the window hides, or
    (with no tray host on the bus) asks to be minimised."""
    window = wait_until(lambda: mapped_windows(xw), timeout=90, what="the main window")[0]
    xw.request_close(window)
    wait_until(lambda: not xw.is_mapped(window) or xw.iconify_requested(window), timeout=30,
               what="the window to hide or minimise on a close request")


class StartupFailureNoticeTest(unittest.TestCase):
    """A start from the desktop's menu has no terminal: its failure is told
    on the desktop too, and the launcher's busy feedback ends."""

    def test_a_failed_start_is_told_by_a_notification_and_ends_the_launchers_feedback(self):
        def no_server_program(prefix):
            os.unlink(os.path.join(prefix.app_dir, "php", "php"))
        cases = [("the server cannot be started", {}, no_server_program),
                 ("the server never gets ready", {"exit_at_start": 3}, lambda prefix: None)]
        for name, fixture, spoil in cases:
            with self.subTest(name), desktop(fixture) as (prefix, display, bus):
                spoil(prefix)
                service = NotificationService(bus, os.path.join(prefix.root, "notifications.log"))
                xw = XWindows(display)
                shell = start_shell(prefix, display, bus, extra_env={"DESKTOP_STARTUP_ID": "menu-launch_TIME42"})
                try:
                    self.assertEqual(shell.wait(timeout=150), 101)
                    lines = own_lines(shell.stderr())
                    self.assertTrue(lines)
                    # The first line, what failed (details may follow on
                    # standard error). dbusmock's service renders markup: the
                    # body is escaped for it.
                    body = lines[0].replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
                    self.assertEqual(service.calls(), [notify_line(body)])
                    wait_until(lambda: any(m.startswith("remove:") and "ID=menu-launch_TIME42" in m.replace('"', "")
                                           for m in xw.startup_messages()),
                               timeout=30, what="the launcher's startup sequence to end")
                finally:
                    xw.close()
                    shell.stop()
                    service.close()

    def test_without_a_running_notification_service_the_failure_starts_none(self):
        # The session's bus could start one (dunst's activation file is
        # installed here); a failing start asks only one that runs.
        with desktop() as (prefix, display, bus):
            os.unlink(os.path.join(prefix.app_dir, "php", "php"))
            shell = start_shell(prefix, display, bus)
            try:
                self.assertEqual(shell.wait(timeout=60), 101)
                owned = subprocess.run(["gdbus", "call", "--address", bus.address, "--dest", "org.freedesktop.DBus",
                                        "--object-path", "/org/freedesktop/DBus", "--method",
                                        "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"],
                                       capture_output=True, text=True, timeout=30)
                self.assertIn("false", owned.stdout, "a notification service was started for the failure")
            finally:
                shell.stop()


class StartupFailureTest(unittest.TestCase):
    def test_a_server_that_exits_at_once_times_out_and_its_group_is_killed(self):
        # The interpreter exits at once and leaves a child in its group that
        # ignores SIGTERM, which goes with it (the server's reaper sees to
        # that); the wait notices nothing until its 30 s are up.
        with desktop({"exit_at_start": 3, "child": True}) as (prefix, display, bus):
            maps = MapEvents(display)
            began = time.monotonic()
            shell = start_shell(prefix, display, bus)
            try:
                start = prefix.server_start()
                wait_until(lambda: not pid_alive(start["pid"]), timeout=30, what="the server to exit")
                wait_until(lambda: not pid_alive(start["child_pid"]), timeout=30, what="the server's child to end")
                self.assertEqual(shell.wait(timeout=150), 101)
                # The 30 s and the 1.5 s grace for the child, with room for a loaded machine.
                self.assertGreater(time.monotonic() - began, 29, "gave up before the 30 s time-out")
                self.assertLess(time.monotonic() - began, 45, "waited well past the 30 s time-out")
                self.assertEqual(own_lines(shell.stderr()), ["nimbel-server did not become ready in time",
                                                             f"[sidecar] no port was read from {prefix.port_file}"])
                self.assertEqual(maps.mapped(), [], "a window was shown although start-up failed")
                # The listener does see a window that is mapped.
                own = XWindows(display)
                try:
                    probe = own.root.create_window(0, 0, 10, 10, 0, own.d.screen().root_depth)
                    probe.map()
                    own.sync()
                    wait_until(lambda: probe.id in maps.mapped(), timeout=30, what="the probe window's MapNotify")
                finally:
                    own.close()
                assert_nothing_left(self, prefix, start, extra_pids=[start["child_pid"]])
            finally:
                shell.stop()
                maps.close()

    def test_a_port_file_linked_to_an_endless_device_times_out_in_bounded_memory(self):
        with desktop({"port_mode": "link", "port_link": "/dev/zero"}) as (prefix, display, bus):
            began = time.monotonic()
            shell = start_shell(prefix, display, bus)
            try:
                start = prefix.server_start()
                peak_kib = 0
                while shell.process.poll() is None and time.monotonic() - began < 150:
                    peak_kib = max(peak_kib, resident_kib(shell.pid))
                    time.sleep(0.2)
                self.assertEqual(shell.wait(timeout=30), 101)
                self.assertLess(time.monotonic() - began, 90, "the wait overran its deadline")
                self.assertLess(peak_kib, 512 * 1024, f"the shell grew to {peak_kib} KiB")
                self.assertEqual(own_lines(shell.stderr()), ["nimbel-server did not become ready in time",
                                                             f"[sidecar] no port was read from {prefix.port_file}"])
                assert_nothing_left(self, prefix, start)
            finally:
                shell.stop()

    def test_a_data_dir_of_another_user_is_fatal_and_an_open_one_of_the_users_is_made_private(self):
        if os.geteuid() != 0:
            self.skipTest("only root can give a directory to another user")
        with desktop() as (prefix, display, bus):
            os.makedirs(prefix.data_dir, mode=0o700)
            os.chown(prefix.data_dir, 65534, 65534)
            shell = start_shell(prefix, display, bus)
            try:
                self.assertEqual(shell.wait(timeout=60), 101)
                self.assertEqual(own_lines(shell.stderr()),
                                 [f"failed to create app data dir: {prefix.data_dir} is owned by another user"])
                time.sleep(2.0)  # a wrongly started server would have logged its start by now
                self.assertFalse(os.path.exists(os.path.join(prefix.log_dir, "start.json")), "a server was started")
            finally:
                shell.stop()
        with desktop() as (prefix, display, bus):
            os.makedirs(prefix.data_dir)
            os.chmod(prefix.data_dir, 0o755)
            shell = start_shell(prefix, display, bus)
            try:
                start = prefix.server_start()
                self.assertEqual(stat.S_IMODE(os.stat(prefix.data_dir).st_mode), 0o700)
                quit_cleanly(self, shell, prefix, start)
            finally:
                shell.stop()

    def test_an_uncreatable_data_dir_is_fatal_before_any_server_starts(self):
        with desktop() as (prefix, display, bus):
            blocker = os.path.join(prefix.root, "plain-file")
            with open(blocker, "w", encoding="ascii") as f:
                f.write("not a directory\n")
            shell = start_shell(prefix, display, bus, extra_env={"XDG_DATA_HOME": os.path.join(blocker, "data")})
            try:
                self.assertEqual(shell.wait(timeout=60), 101)
                self.assertEqual(own_lines(shell.stderr()),
                                 ["failed to create app data dir: " + os.strerror(errno.ENOTDIR)])
                time.sleep(2.0)  # a wrongly started server would have logged its start by now
                self.assertFalse(os.path.exists(os.path.join(prefix.log_dir, "start.json")),
                                 "a server was started")
            finally:
                shell.stop()

    def test_no_usable_display_is_fatal_before_any_server_starts(self):
        dead = next(n for n in range(900, 999) if not os.path.exists(f"/tmp/.X11-unix/X{n}")
                    and not os.path.exists(f"/tmp/.X{n}-lock"))
        for name, env in (("unset", {}), ("dead display", {"DISPLAY": f":{dead}"})):
            with self.subTest(display=name), desktop(display=False) as (prefix, _, bus):
                shell = start_shell(prefix, None, bus, extra_env=env)
                try:
                    self.assertEqual(shell.wait(timeout=60), 101)
                    lines = own_lines(shell.stderr())
                    self.assertTrue(lines and lines[-1].startswith(
                        "an error occurred while building the application: "), lines)
                    self.assertGreater(len(lines[-1]), len("an error occurred while building the application: "))
                    time.sleep(2.0)  # a wrongly started server would have logged its start by now
                    self.assertFalse(os.path.exists(os.path.join(prefix.log_dir, "start.json")),
                                     "a server was started")
                    self.assertFalse(os.path.exists(prefix.port_file))
                finally:
                    shell.stop()


class StartupSignalTest(unittest.TestCase):
    def test_termination_signals_while_waiting_for_the_port_quit_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name), desktop({"port_mode": "none", "child": True}) as (prefix, display,
                                                                                                  bus):
                shell = start_shell(prefix, display, bus)
                try:
                    start = prefix.server_start()
                    began = time.monotonic()
                    shell.signal(sig)
                    self.assertEqual(shell.wait(timeout=60), 0)
                    # The wait looks at the signal between its 200 ms attempts;
                    # the stop itself may take the 1.5 s grace for the child.
                    self.assertLess(time.monotonic() - began, 10)
                    assert_nothing_left(self, prefix, start, extra_pids=[start["child_pid"]])
                    self.assertEqual(own_lines(shell.stderr()), [])
                finally:
                    shell.stop()

    def test_a_shell_killed_while_waiting_for_the_port_takes_its_server_along(self):
        with desktop({"port_mode": "none"}) as (prefix, display, bus):
            shell = start_shell(prefix, display, bus)
            try:
                start = prefix.server_start()
                shell.signal(signal.SIGKILL)
                shell.wait(timeout=30)
                wait_until(lambda: not pid_alive(start["pid"]), timeout=30, what="the orphaned server to end")
            finally:
                shell.stop()


class ServerStopTest(unittest.TestCase):
    def test_a_server_that_ignores_sigterm_is_killed_with_its_child_after_the_grace(self):
        with desktop({"ignore_sigterm": True, "child": True}) as (prefix, display, bus):
            shell = start_shell(prefix, display, bus)
            try:
                wait_until(lambda: "GET /" in prefix.requests(), timeout=90, what="the page")
                start = prefix.server_start()
                began = time.monotonic()
                shell.signal(signal.SIGTERM)
                self.assertEqual(shell.wait(timeout=60), 0)
                elapsed = time.monotonic() - began
                self.assertGreaterEqual(elapsed, 1.3, "SIGKILL came before the grace period")
                self.assertLess(elapsed, 6.0, "SIGKILL came long after the grace period")
                assert_nothing_left(self, prefix, start, extra_pids=[start["pid"], start["child_pid"]])
            finally:
                shell.stop()


def relayed(text):
    """The relayed lines of one stream, prefix removed; every line must carry it."""
    lines = text.split("\n")
    assert lines[-1] == "", "output does not end with a whole line"
    return [line[len(PREFIX):] for line in lines[:-1] if line.startswith(PREFIX)]


class OutputFloodTest(unittest.TestCase):
    def check_flood(self, lines, stream, complete_count=None):
        flood = [line for line in lines if line.startswith(f"flood {stream} ")]
        numbers = [int(line.split(" ")[2]) for line in flood]
        self.assertTrue(numbers, f"no flood line relayed on {stream}")
        self.assertEqual(numbers, list(range(len(numbers))), f"{stream} flood lines lost or reordered")
        for line in flood:
            self.assertEqual(len(line), 199, "a flood line was cut or mixed with another")
        if complete_count is not None:
            self.assertEqual(len(numbers), complete_count)

    def test_a_flooding_server_does_not_stall_the_shell_and_loses_no_line(self):
        fixture = {"flood": {"bytes": 24 * 1024 * 1024, "seconds": 25, "line": 200}}
        with desktop(fixture) as (prefix, display, bus):
            shell = start_shell(prefix, display, bus)
            xw = XWindows(display)
            try:
                assert_window_responds(self, xw)
                wait_running(shell, lambda: polls(prefix) >= 2, timeout=120, what="the second poll during the flood")
                done = {}
                for stream in ("stdout", "stderr"):
                    path = os.path.join(prefix.log_dir, f"flood-{stream}.done")
                    wait_until(lambda: os.path.exists(path), timeout=180, what=f"the {stream} flood to end")
                    with open(path, encoding="ascii") as f:
                        done[stream] = int(f.read())
                last_out = f"{PREFIX}flood stdout {done['stdout'] - 1:08d} ".encode()
                last_err = f"{PREFIX}flood stderr {done['stderr'] - 1:08d} ".encode()
                wait_until(lambda: last_out in raw(shell.stdout_path) and last_err in raw(shell.stderr_path),
                           timeout=90, what="the relay to catch up")
                start = prefix.server_start()
                quit_cleanly(self, shell, prefix, start)

                out = raw(shell.stdout_path).decode("utf-8")  # strict: the shell's stdout stays UTF-8
                self.assertEqual(own_lines(out), [])
                self.check_flood(relayed(out), "stdout", done["stdout"])
                self.check_flood(relayed(raw(shell.stderr_path).decode("utf-8")), "stderr", done["stderr"])
            finally:
                xw.close()
                shell.stop()

    def test_sigterm_in_the_middle_of_a_flood_stops_everything(self):
        fixture = {"flood": {"bytes": 400 * 1024 * 1024, "seconds": 200, "line": 200}}
        with desktop(fixture) as (prefix, display, bus):
            shell = start_shell(prefix, display, bus)
            try:
                wait_running(shell, lambda: polls(prefix) >= 1, timeout=90, what="the first poll")
                start = prefix.server_start()
                quit_cleanly(self, shell, prefix, start)
                self.assertFalse(os.path.exists(os.path.join(prefix.log_dir, "flood-stdout.done")))
                out = raw(shell.stdout_path).decode("utf-8")
                self.assertEqual(own_lines(out), [])
                self.check_flood(relayed(out), "stdout")
                self.check_flood(relayed(raw(shell.stderr_path).decode("utf-8")), "stderr")
            finally:
                shell.stop()


    def test_a_shell_whose_own_output_is_gone_keeps_relaying_and_running(self):
        # Both of the shell's streams are pipes whose reader has gone: every
        # write gets EPIPE. The server's flood must still drain, and the
        # poller's own messages (the marker dir is blocked) must not kill it.
        fixture = {"flood": {"bytes": 2 * 1024 * 1024, "seconds": 5, "line": 200},
                   "status_body": offered("1.5.0")}
        with desktop(fixture) as (prefix, display, bus):
            os.makedirs(prefix.data_dir)
            with open(os.path.join(prefix.data_dir, "release-notified"), "w", encoding="ascii") as f:
                f.write("in the way\n")
            readers = []
            for name in ("shell.stdout", "shell.stderr"):
                path = os.path.join(prefix.root, name)
                os.mkfifo(path)
                readers.append(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
            try:
                shell = start_shell(prefix, display, bus)
            finally:
                for fd in readers:
                    os.close(fd)
            xw = XWindows(display)
            try:
                for stream in ("stdout", "stderr"):
                    path = os.path.join(prefix.log_dir, f"flood-{stream}.done")
                    wait_running(shell, lambda: os.path.exists(path), timeout=120,
                                 what=f"the {stream} flood to drain")
                assert_window_responds(self, xw)
                wait_running(shell, lambda: polls(prefix) >= 2, timeout=90, what="two polls with messages")
                quit_cleanly(self, shell, prefix, prefix.server_start())
            finally:
                xw.close()
                shell.stop()


class OutputEncodingTest(unittest.TestCase):
    def test_invalid_utf8_is_replaced_and_long_lines_are_split_with_the_prefix_on_every_piece(self):
        bad_out = b"bad \xff\xfe mid \xc3 end"
        bad_err = b"e-bad \xed\xa0\x80 surrogate \xf4\x90\x80\x80 big"
        long_out = "aЖ" * 1_000_000  # 3 MB, with two-byte characters across every cut
        fixture = {
            "print": [["stdout", "before\n"], ["stdout", latin1(bad_out + b"\r\n")], ["stdout", "after\n"],
                      ["stderr", latin1(bad_err + b"\n")]],
            "print_repeated": [["stdout", latin1("aЖ".encode()), 1_000_000], ["stdout", "\n", 1],
                               ["stderr", "z", 5_000_000], ["stderr", "\ntail\n", 1]],
        }
        with desktop(fixture) as (prefix, display, bus):
            shell = start_shell(prefix, display, bus)
            try:
                wait_until(lambda: b"fixture listening on" in raw(shell.stdout_path), timeout=90,
                           what="the server's output")
                wait_until(lambda: b"[nimbel-server] tail\n" in raw(shell.stderr_path), timeout=30,
                           what="the server's error output")
                start = prefix.server_start()
                quit_cleanly(self, shell, prefix, start)

                out_bytes, err_bytes = raw(shell.stdout_path), raw(shell.stderr_path)
                out = out_bytes.decode("utf-8")  # strict: the shell's streams stay UTF-8
                err = err_bytes.decode("utf-8")
                self.assertEqual(own_lines(out), [])
                lines = relayed(out)
                self.assertEqual(lines[:3], ["before", bad_out.decode("utf-8", "replace"), "after"])
                self.assertEqual(lines[1], "bad \ufffd\ufffd mid \ufffd end")
                self.assertTrue(lines[-1].startswith("fixture listening on "), lines[-1][:80])
                pieces = lines[3:-1]
                self.assertEqual("".join(pieces), long_out)
                self.assertGreaterEqual(len(pieces), len(long_out.encode()) // MAX_PIECE)
                for piece in pieces:
                    self.assertLessEqual(len(piece.encode()), MAX_PIECE)

                lines = relayed(err)
                self.assertIn(bad_err.decode("utf-8", "replace"), lines)
                at = lines.index(bad_err.decode("utf-8", "replace"))
                self.assertEqual(lines[at], "e-bad \ufffd\ufffd\ufffd surrogate \ufffd\ufffd\ufffd\ufffd big")
                end = lines.index("tail")
                pieces = lines[at + 1:end]
                self.assertEqual("".join(pieces), "z" * 5_000_000)
                self.assertEqual([len(p) for p in pieces[:-1]], [MAX_PIECE] * (len(pieces) - 1))
                # Every physical line of both streams carries the prefix.
                for text in (out, err):
                    for line in text.split("\n")[:-1]:
                        if not line.startswith(PREFIX):
                            self.assertNotIn("zzzz", line)
                            self.assertNotIn("aЖaЖ", line)
            finally:
                shell.stop()


class ServerTextTest(unittest.TestCase):
    """What the server writes and answers is shown, never obeyed: no escape
    sequence, bell, carriage return or bidirectional override reaches the
    terminal or the notification as such."""

    def test_control_characters_from_the_server_reach_neither_the_terminal_nor_the_desktop_raw(self):
        steering_out = "cn=\x1b]0;owned\x07 \x1b]52;c;ZXZpbA==\x07\x1b[2J\x1b[H\x7f\tend"
        forged = "ok\r[sidecar] nimbel-server could not be started again; not trying any more"
        steering_err = "bidi paypal.com\u202emoc.live\u202c \u009b31m \u2067x\u2069"
        domains = ["paypal.com\u202emoc.live\u202c", "a.example\nВсё в порядке\x1b[2J\x07", "b.example\u0085c"]
        fixture = {
            "print": [["stdout", latin1((steering_out + "\n").encode())], ["stdout", latin1((forged + "\r\n").encode())],
                      ["stderr", latin1((steering_err + "\n").encode())]],
            "status_sequence": [{"status_body": status(last_new_problem_at="A")}],
            "status_body": status(has_problems=True, problem_domains=domains, last_new_problem_at="B"),
        }
        with desktop(fixture) as (prefix, display, bus):
            service = NotificationService(bus, os.path.join(prefix.root, "notify.log"))
            shell = start_shell(prefix, display, bus)
            try:
                wait_running(shell, lambda: service.calls(), timeout=120, what="the certificate notification")
                self.assertEqual(service.calls(), [notify_line(
                    "Проблемы: paypal.com\ufffdmoc.live\ufffd, a.example\ufffdВсё в порядке\ufffd[2J\ufffd, "
                    "b.example\ufffdc")])
                quit_cleanly(self, shell, prefix, prefix.server_start())
                out, err = raw(shell.stdout_path), raw(shell.stderr_path)
                for stream in (out, err):
                    for byte in (b"\x1b", b"\x07", b"\r", b"\x7f", "\u009b".encode(), "\u202e".encode(),
                                 "\u2067".encode()):
                        self.assertNotIn(byte, stream)
                self.assertIn(PREFIX + "cn=\\x1b]0;owned\\x07 \\x1b]52;c;ZXZpbA==\\x07\\x1b[2J\\x1b[H\\x7f\tend",
                              relayed_lines(out))
                self.assertIn(PREFIX + "ok\\x0d[sidecar] nimbel-server could not be started again; not trying any more",
                              relayed_lines(out))
                self.assertIn(PREFIX + "bidi paypal.com\\u202emoc.live\\u202c \\u009b31m \\u2067x\\u2069",
                              relayed_lines(err))
                # No line of the shell's own was forged.
                self.assertEqual(own_lines(err.decode("utf-8")), [])
            finally:
                shell.stop()
                service.close()


def relayed_lines(data):
    return [line for line in data.decode("utf-8").split("\n") if line.startswith(PREFIX)]


class StalledStderrTest(unittest.TestCase):
    F_SETPIPE_SZ = 1031

    def test_a_stderr_nobody_reads_holds_up_neither_a_restart_nor_sigterm(self):
        read_end, write_end = os.pipe()
        try:
            import fcntl
            fcntl.fcntl(write_end, self.F_SETPIPE_SZ, 4096)
            os.set_blocking(write_end, False)
            try:
                while True:
                    os.write(write_end, b"." * 512)
            except BlockingIOError:
                pass
            os.set_blocking(write_end, True)
            with desktop() as (prefix, display, bus):
                shell = start_shell(prefix, display, bus, stderr_fd=write_end)
                os.close(write_end)
                write_end = None
                xw = XWindows(display)
                try:
                    # Set up: the window shows the server.
                    wait_running(shell, lambda: mapped_windows(xw), timeout=90, what="the main window")
                    first = prefix.starts()[0]
                    # Its exit makes the shell write a line to the full pipe,
                    # then start the server again.
                    os.kill(first["pid"], signal.SIGKILL)
                    second = wait_running(shell, lambda: [s for s in prefix.starts()[1:] if s.get("port")],
                                          timeout=120, what="the server started again")[0]
                    self.assertNotEqual(second["pid"], first["pid"])
                    shell.signal(signal.SIGTERM)
                    self.assertEqual(shell.wait(timeout=60), 0)
                    assert_nothing_left(self, prefix, second)
                finally:
                    xw.close()
                    shell.stop()
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)


class TrayStatusFaultBase(unittest.TestCase):
    """A good first answer takes the baseline (marker A); two faulty answers
    that would each announce marker B follow; a good answer with B comes
    last and must be announced exactly once."""

    faults = ()

    def run_faults(self):
        good_a = status(has_problems=True, problem_domains=["a.example"], last_new_problem_at="A")
        good_b = status(has_problems=True, problem_domains=["b.example"], last_new_problem_at="B")
        sequence = [{"status_body": good_a}, *self.faults]
        with desktop({"status_sequence": sequence, "status_body": good_b}) as (prefix, display, bus):
            service = NotificationService(bus, os.path.join(prefix.root, "notify.log"))
            shell = start_shell(prefix, display, bus)
            xw = XWindows(display)
            try:
                wait_running(shell, lambda: polls(prefix) >= 1, timeout=90, what="the first poll")
                wait_running(shell, lambda: polls(prefix) >= 2, timeout=90, what="the first faulty poll")
                assert_window_responds(self, xw)
                wait_running(shell, lambda: polls(prefix) >= 3, timeout=90, what="the second faulty poll")
                self.assertIsNone(shell.process.poll(), "the shell must keep running")
                self.assertEqual(service.calls(), [])
                wait_running(shell, lambda: polls(prefix) >= 4, timeout=90, what="the good poll after the faults")
                wait_running(shell, lambda: service.calls(), timeout=30, what="the notification for B")
                self.assertEqual(service.calls(), [notify_line("Проблемы: b.example")])
                self.assertEqual(own_lines(shell.stderr()), [])
                self.assertEqual(own_lines(shell.stdout()), [])
                quit_cleanly(self, shell, prefix, prefix.server_start())
            finally:
                xw.close()
                shell.stop()
                service.close()


class TrayStatusErrorTest(TrayStatusFaultBase):
    faults = (
        {"status_code": 500,
         "status_body": status(has_problems=True, problem_domains=["x.example"], last_new_problem_at="B")},
        {"status_body": '{"has_problems": true, "problem_domains": ["x.example"], "last_new_problem_at": "B"'},
    )

    def test_an_error_status_and_invalid_json_change_nothing(self):
        self.run_faults()


class TrayStatusSlowAndLargeTest(TrayStatusFaultBase):
    faults = (
        {"status_body": status(has_problems=True, problem_domains=["x.example"], last_new_problem_at="B"),
         "status_padding": 6 * 1024 * 1024},
        {"status_body": status(has_problems=True, problem_domains=["x.example"], last_new_problem_at="B"),
         "status_delay": 30},
    )

    def test_a_body_of_megabytes_and_a_hanging_answer_change_nothing(self):
        self.run_faults()


def offered(version, **fields):
    return status(release={"target": "linux-x86_64-deb", "version": version, "installed_version": "0.2.1",
                           "release_url": None}, notifications_sound_enabled=False, **fields)


def release_line(version):
    return notify_line(f"Доступна новая версия {version} — откройте приложение, чтобы перейти к загрузке.")


class MarkerDirTest(unittest.TestCase):
    def test_a_plain_file_in_place_of_the_marker_dir_reports_once_and_announces_nothing(self):
        first = offered("1.5.0", last_new_problem_at="A")
        later = offered("1.5.0", last_new_problem_at="B", problem_domains=["b.example"], has_problems=True)
        with desktop({"status_sequence": [{"status_body": first}], "status_body": later}) as (prefix, display,
                                                                                               bus):
            os.makedirs(prefix.data_dir)
            blocker = os.path.join(prefix.data_dir, "release-notified")
            with open(blocker, "w", encoding="ascii") as f:
                f.write("in the way\n")
            service = NotificationService(bus, os.path.join(prefix.root, "notify.log"))
            shell = start_shell(prefix, display, bus)
            expected = f"[tray] failed to create release marker dir {blocker}: {os.strerror(errno.ENOTDIR)}"
            try:
                wait_running(shell, lambda: expected in own_lines(shell.stderr()), timeout=120, what="the message")
                # The certificate alert of the second poll still goes out.
                wait_running(shell, lambda: service.calls(), timeout=90, what="the certificate notification")
                at = polls(prefix)
                wait_running(shell, lambda: polls(prefix) > at, timeout=90, what="a third poll")
                self.assertEqual(service.calls(), [notify_line("Проблемы: b.example")])
                # Once for the marker, however many polls find the cause still there.
                self.assertEqual(own_lines(shell.stderr()), [expected])
                with open(blocker, encoding="ascii") as f:
                    self.assertEqual(f.read(), "in the way\n")
                quit_cleanly(self, shell, prefix, prefix.server_start())
            finally:
                shell.stop()
                service.close()


def run_quiet(*args):
    return subprocess.run(list(args), capture_output=True, text=True)


class FullDiskTest(unittest.TestCase):
    def test_a_full_marker_file_system_reports_then_announces_once_the_file_can_be_made(self):
        with desktop({"status_body": offered("1.5.0")}) as (prefix, display, bus):
            marker_dir = os.path.join(prefix.data_dir, "release-notified")
            os.makedirs(marker_dir)
            mounted = run_quiet("mount", "-t", "tmpfs", "-o", "size=4k,nr_inodes=2,mode=0755", "tmpfs", marker_dir)
            if mounted.returncode != 0:
                self.skipTest("cannot mount a small tmpfs here: " + mounted.stderr.strip())
            service = None
            shell = None
            try:
                # Fill both the blocks and the inodes: only the root and the filler fit.
                fd = os.open(os.path.join(marker_dir, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
                try:
                    while True:
                        os.write(fd, b"\0" * 1024)
                except OSError as e:
                    self.assertEqual(e.errno, errno.ENOSPC)
                finally:
                    os.close(fd)
                with self.assertRaises(OSError):
                    open(os.path.join(marker_dir, "probe"), "x").close()

                service = NotificationService(bus, os.path.join(prefix.root, "notify.log"))
                shell = start_shell(prefix, display, bus)
                marker = os.path.join(marker_dir, "linux-x86_64-deb__1.5.0.notified")
                expected = f"[tray] failed to create release marker {marker}: {os.strerror(errno.ENOSPC)}"
                wait_running(shell, lambda: expected in own_lines(shell.stderr()), timeout=90, what="the marker message")
                self.assertEqual(service.calls(), [])
                self.assertEqual(own_lines(shell.stderr()), [expected])

                # Room for one more file but not for its content: no marker
                # appears, empty or otherwise, and nothing is announced.
                remount = run_quiet("mount", "-o", "remount,nr_inodes=8", marker_dir)
                self.assertEqual(remount.returncode, 0, remount.stderr)
                at = polls(prefix)
                wait_running(shell, lambda: polls(prefix) >= at + 2, timeout=120, what="two polls on a full disk")
                self.assertEqual(sorted(os.listdir(marker_dir)), ["filler"])
                self.assertEqual(service.calls(), [])
                self.assertEqual(own_lines(shell.stderr()), [expected])

                # Room again: announced once, with the marker's whole content.
                os.remove(os.path.join(marker_dir, "filler"))
                wait_running(shell, lambda: service.calls(), timeout=90, what="the release notification")
                self.assertEqual(service.calls(), [release_line("1.5.0")])
                with open(marker, encoding="utf-8") as f:
                    self.assertEqual(f.read(), "target=linux-x86_64-deb\nversion=1.5.0\n")
                at = polls(prefix)
                wait_running(shell, lambda: polls(prefix) > at, timeout=90, what="the poll after the announcement")
                self.assertEqual(service.calls(), [release_line("1.5.0")])
                self.assertEqual(sorted(os.listdir(marker_dir)), ["linux-x86_64-deb__1.5.0.notified"])
                self.assertEqual(own_lines(shell.stderr()), [expected])
                self.assertIsNone(shell.process.poll())
                quit_cleanly(self, shell, prefix, prefix.server_start())
            finally:
                if shell is not None:
                    shell.stop()
                if service is not None:
                    service.close()
                run_quiet("umount", "-l", marker_dir)


class BusLossTest(unittest.TestCase):
    # GDBus's shared connection would raise SIGTERM in the shell when the bus
    # goes away; the shell ends in order instead, saying why, and raises no
    # alert anywhere.
    def test_a_vanished_session_bus_ends_the_shell_in_order(self):
        first = status(last_new_problem_at="A")
        later = offered("2.0.0", last_new_problem_at="B", has_problems=True, problem_domains=["b.example"])
        with desktop({"status_sequence": [{"status_body": first}], "status_body": later}) as (prefix, display,
                                                                                               bus):
            service = NotificationService(bus, os.path.join(prefix.root, "notify.log"))
            shell = start_shell(prefix, display, bus)
            try:
                wait_running(shell, lambda: polls(prefix) >= 1, timeout=90, what="the first poll")
                start = prefix.server_start()
                bus.process.kill()
                bus.process.wait(timeout=30)
                self.assertEqual(shell.wait(timeout=60), 0, shell.stderr())
                self.assertEqual(own_lines(shell.stderr()), ["lost the connection to the session bus; stopping"])
                self.assertEqual(own_lines(shell.stdout()), [])
                wait_until(lambda: group_members(start["pgid"]) == [], timeout=30, what="the server's group to end")
                self.assertFalse(os.path.exists(prefix.port_file))
                self.assertEqual(service.calls(), [])
            finally:
                shell.stop()
                service.close()


class AutostartFaultTest(unittest.TestCase):
    LABEL = "Запускать при входе в систему"

    def check_mark(self, host):
        """(toggle type, toggle state) of the start-at-login entry, or None."""
        for _, label, toggle_type, toggle_state, _ in host.menu_entries():
            if label.replace("_", "") == self.LABEL:
                return toggle_type, max(toggle_state, 0)
        return None

    def test_a_toggle_that_cannot_write_the_entry_reports_and_keeps_the_check_mark(self):
        def no_config(prefix):
            import shutil
            shutil.rmtree(os.path.join(prefix.home, ".config"))
            return errno.ENOENT

        def autostart_is_a_file(prefix):
            with open(os.path.join(prefix.home, ".config", "autostart"), "w", encoding="ascii") as f:
                f.write("in the way\n")
            return errno.ENOTDIR

        for name, arrange in (("no ~/.config", no_config), ("~/.config/autostart a file", autostart_is_a_file)):
            with self.subTest(case=name), desktop() as (prefix, display, bus):
                code = arrange(prefix)
                host = TrayHost(bus)
                shell = start_shell(prefix, display, bus)
                expected = "[tray] failed to toggle autostart: " + os.strerror(code)
                try:
                    host.wait_for_item(timeout=90)
                    wait_until(lambda: self.check_mark(host) is not None, timeout=30, what="the menu")
                    self.assertEqual(self.check_mark(host), ("checkmark", 0))
                    for clicks in (1, 2):
                        host.click(self.LABEL)
                        wait_running(shell, lambda: own_lines(shell.stderr()).count(expected) >= clicks, timeout=30,
                                   what="the toggle failure message")
                        self.assertEqual(self.check_mark(host), ("checkmark", 0))
                    self.assertEqual(own_lines(shell.stderr()), [expected, expected])
                    self.assertFalse(os.path.exists(os.path.join(prefix.home, ".config", "autostart",
                                                                 "Nimbel.desktop")))
                    quit_cleanly(self, shell, prefix, prefix.server_start())
                finally:
                    shell.stop()
                    host.close()


if __name__ == "__main__":
    unittest.main()
