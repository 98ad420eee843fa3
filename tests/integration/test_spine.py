"""The shell's spine with its real parts: the program in a staged prefix,
Xvfb, a private session bus, and a fixture server as its local server."""

import os
import signal
import subprocess
import time
import unittest

from harness import (PACKAGE_TYPE, PACKAGE_TYPES, TITLE, MapWatcher, ReadOnlyCloses, Shell, TrayHost, XWindows,
                     desktop, group_members, pid_alive, stamped_binary, wait_until)

# What the server is told for each package-type stamp of the build.
RELEASE_TARGETS = {"deb": "linux-x86_64-deb", "appimage": "linux-x86_64-appimage", "rpm": "unknown",
                   "none": "unknown"}


def mapped_windows(xw):
    return [w for w in xw.find(TITLE) if xw.is_mapped(w)]


def assert_nothing_left(test, prefix, start):
    """No process of the server's group and neither shared file remains."""
    wait_until(lambda: not group_members(start["pgid"]), timeout=30, what="the server's process group to end")
    test.assertFalse(os.path.exists(prefix.port_file), "port file left behind")
    test.assertFalse(os.path.exists(prefix.pid_file), "pid file left behind")


class MainWindowTest(unittest.TestCase):
    def test_window_shows_the_server_page_and_the_server_gets_its_command(self):
        with desktop() as (prefix, display, bus):
            shell = Shell(prefix, display, bus)
            xw = XWindows(display)
            try:
                windows = wait_until(lambda: mapped_windows(xw), what="the main window")
                self.assertEqual(len(windows), 1)
                wait_until(lambda: xw.size(windows[0]) == (1340, 900), timeout=20, what="the window size")
                wait_until(lambda: "GET /" in prefix.requests(), what="the server's page to load")

                start = prefix.server_start()
                php = os.path.join(prefix.app_dir, "php", "php")
                self.assertEqual(start["argv"], [php, "artisan", "app:serve-local-api", "--port-file",
                                                 prefix.port_file])
                self.assertEqual(os.path.realpath(start["cwd"]), os.path.realpath(prefix.app_dir))
                self.assertEqual(start["env"]["NIMBEL_DATA_DIR"], prefix.data_dir)
                self.assertEqual(start["env"]["NIMBEL_APP_VERSION"], "0.2.1")
                self.assertEqual(start["env"]["NIMBEL_RELEASE_TARGET"], RELEASE_TARGETS[PACKAGE_TYPE])
                self.assertEqual(start["pgid"], start["pid"], "the server leads its own process group")
                self.assertNotEqual(start["sid"], start["pid"], "no new session")
                self.assertEqual(start["stdin"], "/dev/null")
                self.assertEqual(int(start["sig_blocked"], 16), 0)
                # Python itself ignores SIGPIPE and SIGXFSZ when it starts.
                python_own = (1 << (13 - 1)) | (1 << (25 - 1))
                self.assertEqual(int(start["sig_ignored"], 16) & ~python_own, 0)
                wait_until(lambda: "[nimbel-server] fixture listening on " in shell.stdout(), timeout=20,
                           what="the server's output relayed with its prefix")

                shell.signal(signal.SIGTERM)
                self.assertEqual(shell.wait(timeout=30), 0)
                assert_nothing_left(self, prefix, start)
            finally:
                xw.close()
                shell.stop()

    def test_each_package_type_stamp_sets_the_release_target_the_server_gets(self):
        # The program built once per stamp (build/stamped/<type>/).
        self.assertEqual(sorted(RELEASE_TARGETS), sorted(PACKAGE_TYPES))
        for package_type in PACKAGE_TYPES:
            with self.subTest(package_type=package_type), \
                    desktop(program=stamped_binary(package_type)) as (prefix, display, bus):
                shell = Shell(prefix, display, bus)
                try:
                    start = prefix.server_start()
                    self.assertEqual(start["env"]["NIMBEL_RELEASE_TARGET"], RELEASE_TARGETS[package_type])
                finally:
                    shell.stop()

    def test_closing_the_window_hides_it_and_everything_keeps_running(self):
        with desktop() as (prefix, display, bus):
            host = TrayHost(bus)
            shell = Shell(prefix, display, bus)
            xw = XWindows(display)
            try:
                host.wait_for_item()
                window = wait_until(lambda: mapped_windows(xw), what="the main window")[0]
                start = prefix.server_start()
                xw.request_close(window)
                wait_until(lambda: not xw.is_mapped(window), timeout=20, what="the window to hide")
                self.assertIsNone(shell.process.poll(), "the shell must keep running")
                self.assertTrue(pid_alive(start["pid"]), "the server must keep running")
                self.assertTrue(os.path.exists(prefix.port_file))
            finally:
                xw.close()
                shell.stop()
                host.close()

    def test_hidden_flag_in_any_position_starts_without_a_window(self):
        # Every map of a top-level window is recorded from before the start
        # until the shell has exited; the page loading and the tray item
        # registering are the start-up's end.
        for args in (["--hidden"], ["--hidden", "--other"], ["first", "--hidden"], ["a", "--hidden", "b"]):
            with self.subTest(args=args), desktop() as (prefix, display, bus):
                maps = MapWatcher(display)
                shell = Shell(prefix, display, bus, args=args)
                try:
                    wait_until(lambda: "GET /" in prefix.requests(), what="the hidden window's page to load")
                    wait_until(lambda: "GET /api/tray-status" in prefix.requests(), what="the first poll")
                    self.assertIsNone(shell.process.poll())
                    shell.signal(signal.SIGTERM)
                    self.assertEqual(shell.wait(timeout=30), 0)
                finally:
                    shell.stop()
                    maps.close()
                self.assertEqual(maps.mapped, [], "a window was mapped")

    def test_arguments_that_only_resemble_the_flag_show_the_window(self):
        for args in (["--Hidden"], ["--hidden=1"], ["-hidden"]):
            with self.subTest(args=args), desktop() as (prefix, display, bus):
                maps = MapWatcher(display)
                shell = Shell(prefix, display, bus, args=args)
                xw = XWindows(display)
                try:
                    window = wait_until(lambda: mapped_windows(xw), what="the main window")[0]
                    # The watcher sees what the hidden start must not do.
                    wait_until(lambda: window.id in maps.mapped, timeout=20, what="the map to be reported")
                finally:
                    xw.close()
                    shell.stop()
                    maps.close()


class ReadinessTest(unittest.TestCase):
    def test_a_port_written_before_listening_is_taken_once_the_server_listens(self):
        with desktop({"port_mode": "late", "listen_delay": 2.0}) as (prefix, display, bus):
            shell = Shell(prefix, display, bus)
            try:
                wait_until(lambda: "GET /" in prefix.requests(), what="the page after the late listen")
            finally:
                shell.stop()

    def test_a_server_without_a_usable_port_is_stopped_and_start_up_fails(self):
        # The wait reads the port file once per attempt: every 200 ms for
        # 30 s makes 150. Pauses are never shorter than asked; a loaded
        # machine may stretch them, hence the room below 150 and after 30 s.
        with desktop({"port_mode": "text", "port_text": "80a\n"}) as (prefix, display, bus):
            os.makedirs(prefix.data_dir, mode=0o700)
            attempts = ReadOnlyCloses(prefix.data_dir, "server.port")
            shell = Shell(prefix, display, bus)
            try:
                start = prefix.server_start()
                self.assertEqual(shell.wait(timeout=120), 101)
                ended = time.monotonic()
                self.assertIn("nimbel-server did not become ready in time\n", shell.stderr())
                assert_nothing_left(self, prefix, start)
            finally:
                shell.stop()
                attempts.close()
            self.assertIsNotNone(attempts.first, "the port file was never read")
            self.assertLessEqual(attempts.count, 151)
            self.assertGreaterEqual(attempts.count, 100)
            self.assertGreaterEqual(ended - attempts.first, 29.5, "gave up before 30 s")
            self.assertLess(ended - attempts.first, 40, "waited well past 30 s")

    # Termination signals during the wait: test_faults.StartupSignalTest.


class TerminationTest(unittest.TestCase):
    def test_termination_signals_run_the_quit_path(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name), desktop({"child": True}) as (prefix, display, bus):
                shell = Shell(prefix, display, bus)
                try:
                    wait_until(lambda: "GET /" in prefix.requests(), what="the page")
                    start = prefix.server_start()
                    shell.signal(sig)
                    self.assertEqual(shell.wait(timeout=30), 0)
                    self.assertFalse(pid_alive(start["child_pid"]), "the server's child must be gone")
                    assert_nothing_left(self, prefix, start)
                finally:
                    shell.stop()

    def test_a_killed_shell_takes_its_server_along(self):
        with desktop() as (prefix, display, bus):
            shell = Shell(prefix, display, bus)
            try:
                wait_until(lambda: "GET /" in prefix.requests(), what="the page")
                start = prefix.server_start()
                shell.signal(signal.SIGKILL)
                shell.wait(timeout=30)
                wait_until(lambda: not pid_alive(start["pid"]), timeout=30, what="the orphaned server to end")
            finally:
                shell.stop()

    def test_a_stale_port_file_from_a_crashed_run_is_never_used(self):
        import socket
        with desktop({"port_mode": "none"}) as (prefix, display, bus):
            other = socket.socket()
            other.bind(("127.0.0.1", 0))
            other.listen()
            os.makedirs(os.path.dirname(prefix.pid_file), exist_ok=True)
            with open(prefix.port_file, "w", encoding="ascii") as f:
                f.write(f"{other.getsockname()[1]}\n")
            with open(prefix.pid_file, "w", encoding="ascii") as f:
                f.write("1\n")
            shell = Shell(prefix, display, bus)
            try:
                start = prefix.server_start()
                self.assertFalse(start["port_file_existed"])
                self.assertFalse(start["pid_file_existed"])
                other.settimeout(3)
                with self.assertRaises(socket.timeout):
                    other.accept()
            finally:
                other.close()
                shell.stop()



def bus_names(bus):
    out = subprocess.run(["dbus-send", "--bus=" + bus.address, "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"],
                         capture_output=True, text=True, check=True).stdout
    return [line.split('"')[1] for line in out.splitlines() if line.strip().startswith('string "')]


class FileSystemTest(unittest.TestCase):
    # GVfs is installed here (scripts/install-deps.sh) and activatable on the
    # test bus: a start must not wake it (the shell opens local files only),
    # and the server's environment is the one the shell was started with.
    def test_a_start_wakes_no_gvfs_and_leaves_the_servers_environment_as_it_was(self):
        self.assertTrue(os.path.exists("/usr/share/dbus-1/services/org.gtk.vfs.Daemon.service"),
                        "GVfs is not installed")
        for given in (None, "local"):
            with self.subTest(GIO_USE_VFS=given), desktop() as (prefix, display, bus):
                shell = Shell(prefix, display, bus, extra_env={"GIO_USE_VFS": given} if given else None)
                try:
                    wait_until(lambda: "GET /" in prefix.requests(), what="the page")
                    wait_until(lambda: "GET /api/tray-status" in prefix.requests(), what="the first poll")
                    start = prefix.server_start()
                    self.assertEqual(start["env"].get("GIO_USE_VFS"), given)
                    self.assertNotIn("org.gtk.vfs.Daemon", bus_names(bus))
                    self.assertIsNone(shell.process.poll())
                finally:
                    shell.stop()


if __name__ == "__main__":
    unittest.main()
