"""The benchmark's own parts: the least WebKitGTK program under Xvfb, the
/proc readings of the driver, the fixture server's timing log, and one short
end-to-end run of the driver. Nothing here judges a figure."""

import http.server
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("NIMBEL_SOURCE_DIR", os.path.join(BENCH_DIR, ".."))
BINARY_DIR = os.environ.get("NIMBEL_BINARY_DIR", os.path.join(SOURCE_DIR, "build-bench"))
LEAST = os.path.join(BINARY_DIR, "bench", "least_webview")
sys.path.insert(0, BENCH_DIR)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "integration"))

import harness  # noqa: E402
import run  # noqa: E402


class PageServer:
    """A one-page HTTP server on a free loopback port."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!doctype html><title>t</title><p>page"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def sandbox_works_here():
    try:
        return subprocess.run(["bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "true"],
                              capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def refused_url():
    """An address on which nothing listens."""
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}/"


class LeastWebviewTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = harness.Display().__enter__()
        cls.bus = harness.SessionBus().__enter__()
        cls.server = PageServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.bus.__exit__(None, None, None)
        cls.display.__exit__(None, None, None)

    def start(self, *args):
        home = tempfile.mkdtemp(prefix="nimbel-bench-test-")
        self.addCleanup(lambda: harness.remove_private_tree(home))
        process = subprocess.Popen([LEAST, *args], env=run.webkit_env(home, self.display, self.bus),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        return process

    def test_one_shot_runs_print_their_outcome_and_exit(self):
        cases = [
            ("page", lambda: [self.server.url], 0, "load-finished"),
            ("refused", lambda: [refused_url()], 1, "load-failed"),
        ]
        if sandbox_works_here():
            cases.append(("page, web process sandboxed", lambda: ["--sandbox", self.server.url], 0, "load-finished"))
        for name, args, status, word in cases:
            with self.subTest(name):
                before = time.monotonic()
                process = self.start(*args())
                out, _ = process.communicate(timeout=120)
                after = time.monotonic()
                self.assertEqual(process.returncode, status, out)
                lines = out.splitlines()
                self.assertEqual(len(lines), 1, out)
                self.assertEqual(lines[0].split(" ", 1)[0], word)
                if word == "load-finished":
                    stamp = int(lines[0].split()[1]) / 1e6
                    self.assertTrue(before <= stamp <= after, "the stamp is on the monotonic clock")

    def test_stay_keeps_running_after_the_load_until_sigterm(self):
        process = self.start("--stay", self.server.url)
        line = process.stdout.readline()
        self.assertTrue(line.startswith("load-finished "), line)
        time.sleep(0.5)
        self.assertIsNone(process.poll(), "--stay must keep the program running")
        self.assertGreater(run.vm_rss_kib(process.pid), 0)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=60), 0)

    def test_wrong_arguments_give_usage(self):
        for args in ([], ["--stay"], ["a", "b"]):
            with self.subTest(args=args):
                process = subprocess.run([LEAST, *args], capture_output=True, text=True, timeout=60)
                self.assertEqual(process.returncode, 2)
                self.assertIn("usage:", process.stderr)


class ProcReadingTest(unittest.TestCase):
    def test_stat_fields_survive_odd_command_names(self):
        fields = run.parse_stat("123 (a) (b c) S 1 123 123 0 -1 0 0 0 0 0 7 5 2 1 20 0 1 0 100")
        self.assertEqual(fields[0], "S")
        self.assertEqual(fields[1], "1")
        self.assertEqual(run.cpu_ticks(fields), 7 + 5 + 2 + 1)

    def test_tree_holds_children_and_skips_a_process_group_below_it(self):
        # sh starts one child in its own group and one in a new group of
        # its own; the second, and its child, are left out when skipped.
        script = "sleep 60 & setsid sh -c 'sleep 60 & wait' & wait"
        root = subprocess.Popen(["/bin/sh", "-c", script], start_new_session=True)
        try:
            def tree():
                found = run.descendants(root.pid)
                return found if len(found) == 4 else None
            try:
                found = harness.wait_until(tree, timeout=30, what="the process tree")
            except AssertionError:
                self.fail(f"tree: {run.descendants(root.pid)}")
            table = run.process_table()
            groups = {int(table[p][2]) for p in found}
            self.assertEqual(len(groups), 2)
            other = next(g for g in groups if g != root.pid)
            kept = run.descendants(root.pid, skip_pgid=other)
            self.assertEqual(sorted(p for p in found if int(table[p][2]) == root.pid), sorted(kept))
            self.assertIn(root.pid, kept)
            self.assertGreaterEqual(run.tree_rss_kib(root.pid), run.vm_rss_kib(root.pid))
            self.assertIsNone(run.vm_rss_kib(2 ** 22 + 1), "no such process")
        finally:
            for pid in reversed(run.descendants(root.pid)):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            root.wait()

    def test_exit_wait_and_group_check(self):
        # A group leader that ends on SIGTERM while a member ignoring it lives
        # on: the leader's end is seen and its status kept; the group is gone
        # only once the member is, zombie or reaped.
        leader = subprocess.Popen(["/bin/sh", "-c", "sh -c \"trap '' TERM; sleep 60\" & wait"],
                                  start_new_session=True)
        try:
            harness.wait_until(lambda: len(run.descendants(leader.pid)) == 3, timeout=30, what="the members")
            sent, took, code = run.signal_and_wait_exit(leader, signal.SIGTERM)
            self.assertEqual(code, -signal.SIGTERM)
            self.assertGreaterEqual(took, 0)
            self.assertLessEqual(sent + took, time.monotonic())
            self.assertFalse(run.group_gone(harness, leader.pid))
            os.killpg(leader.pid, signal.SIGKILL)
            harness.wait_until(lambda: run.group_gone(harness, leader.pid), timeout=30, what="the group's end")
            self.assertEqual(harness.group_members(leader.pid), [])
        finally:
            try:
                os.killpg(leader.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            leader.wait()

    def test_smaps_groups_by_mapped_file_and_kind_of_anonymous_memory(self):
        text = (
            "7f00-7f10 r--p 00000000 08:01 1234   /usr/lib/x86_64-linux-gnu/libcrypto.so.3\n"
            "Size:                 64 kB\nRss:                  40 kB\nPss:                 20 kB\n"
            "VmFlags: rd mr mw me\n"
            "7f10-7f20 r-xp 00010000 08:01 1234   /usr/lib/x86_64-linux-gnu/libcrypto.so.3\n"
            "Rss:                 100 kB\n"
            "7f20-7f30 rw-p 00000000 00:00 0 \n"
            "Rss:                   8 kB\n"
            "7f30-7f40 rw-p 00000000 00:00 0      [anon:glib]\n"
            "Rss:                   4 kB\n"
            "5500-5600 rw-p 00000000 00:00 0      [heap]\n"
            "Rss:                 300 kB\n"
            "7f40-7f50 rw-s 00000000 00:01 99     /memfd:wayland (deleted)\n"
            "Rss:                   2 kB\n")
        self.assertEqual(run.parse_smaps(text), {"libcrypto.so.3": 140, "[anonymous]": 12, "[heap]": 300,
                                                 "memfd:wayland": 2})
        rows = run.mapping_differences({"a": 10, "b": 500, "c": 7, "d": 1}, {"a": 10, "b": 100, "c": 9}, count=2)
        self.assertEqual(rows, [("b", 500, 100), ("c", 7, 9), ("2 other mappings", 11, 10)])
        own = run.smaps_rss(os.getpid())
        self.assertGreater(sum(own.values()), 0)
        self.assertEqual(run.smaps_rss(2 ** 22 + 1), {}, "no such process")

    def test_timing_log_reading_skips_damaged_lines(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "timing.log"), "w", encoding="utf-8") as f:
                f.write("1.5 process-start\nnot-a-number GET /\n2.0 GET /\n3.0 POST /loaded\n4.0 GET /\n")
            events = run.read_timing(d)
            self.assertEqual(len(events), 4)
            self.assertEqual(run.first_event(events, "GET /"), 2.0)
            self.assertEqual(run.first_event(events, "GET /", after=2.5), 4.0)
            self.assertIsNone(run.first_event(events, "GET /missing"))
            self.assertEqual(run.count_events(events, "GET /", 0, 5), 2)
            self.assertEqual(run.read_timing(os.path.join(d, "absent")), [])


class FixtureTimingLogTest(unittest.TestCase):
    def start_fixture(self, config):
        root = tempfile.mkdtemp(prefix="nimbel-bench-fixture-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", root]))
        log_dir = os.path.join(root, "log")
        os.makedirs(log_dir)
        with open(os.path.join(root, "fixture.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)
        port_file = os.path.join(root, "server.port")
        env = dict(os.environ, NIMBEL_FIXTURE=os.path.join(root, "fixture.json"), NIMBEL_FIXTURE_LOG=log_dir)
        process = subprocess.Popen([harness.FIXTURE_SERVER, "artisan", "app:serve-local-api", "--port-file",
                                    port_file], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (process.kill(), process.wait()))
        harness.wait_until(lambda: os.path.exists(port_file) and open(port_file).read().endswith("\n"),
                           timeout=60, what="the port file")
        port = int(open(port_file).read())
        import urllib.request
        urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=30).read()
        urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{port}/loaded", data=b"x"),
                               timeout=30).read()
        return log_dir

    def test_events_come_in_order_on_the_monotonic_clock(self):
        before = time.monotonic()
        log_dir = self.start_fixture({"timing_log": True})
        after = time.monotonic()
        events = run.read_timing(log_dir)
        self.assertEqual([e for _, e in events], ["process-start", "port-written", "GET /", "POST /loaded"])
        stamps = [t for t, _ in events]
        self.assertEqual(stamps, sorted(stamps))
        # The process start is read at the kernel's tick resolution.
        self.assertGreaterEqual(stamps[0], before - 0.02)
        self.assertLessEqual(stamps[-1], after)
        with open(os.path.join(log_dir, "requests.log"), encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines(), ["GET /", "POST /loaded x"], "requests.log keeps its form")

    def test_no_timing_log_unless_asked(self):
        log_dir = self.start_fixture({})
        self.assertFalse(os.path.exists(os.path.join(log_dir, "timing.log")))


class DriverRunTest(unittest.TestCase):
    def test_short_run_prints_every_figure_and_writes_them(self):
        with tempfile.TemporaryDirectory() as d:
            out_json = os.path.join(d, "figures.json")
            result = subprocess.run(["/usr/bin/python3", os.path.join(BENCH_DIR, "run.py"), "--build-dir", BINARY_DIR,
                                     "--launches", "1", "--idle", "2", "--ignore-runs", "1", "--second-launches", "1",
                                     "--demo-quits", "1", "--json", out_json],
                                    capture_output=True, text=True, timeout=600)
            self.assertEqual(result.returncode, 0, result.stderr)
            for row in ("Machine: ", "first request: shell's server wrote its port file", "first request from launch",
                        "first load", "resident memory", "CPU, own process", "binary, nimbel-desktop stripped",
                        "quit → exit and server group gone, cooperative",
                        "quit → exit and server group gone, server ignores SIGTERM",
                        "quit → exit and server group gone, the demo server during a check", "by mapping",
                        "against least_webview unsandboxed", "second launch: exec → handed over",
                        "GTK and WebKit loaded alone"):
                self.assertIn(row, result.stdout)
            with open(out_json, encoding="utf-8") as f:
                figures = json.load(f)
            self.assertEqual(len(figures["shell"]["first_load"]), 1)
            self.assertEqual(len(figures["least"]["quit"]), 1)
            self.assertEqual(len(figures["least_sandboxed"]["launch_to_get"]), 1)
            for key in ("second_launch", "gdbus_call", "toolkit_loading"):
                self.assertEqual(len(figures["second_launch"][key]), 1)
                self.assertGreater(figures["second_launch"][key][0], 0)
            self.assertEqual(len(figures["ignoring_quit"]), 1)
            self.assertEqual(len(figures["demo_quit"]), 1)
            self.assertGreater(figures["demo_quit"][0], 0)
            mem = figures["memory_and_idle"]
            for key in ("shell_rss", "least_rss"):
                self.assertGreater(mem[key], 0)
            self.assertGreater(mem["shell_tree_rss"], mem["shell_rss"], "WebKit's helpers are counted")
            self.assertGreater(mem["least_tree_rss"], mem["least_rss"], "WebKit's helpers are counted")
            self.assertGreater(figures["shell"]["server_start"][0], 0)
            self.assertGreater(figures["least"]["launch_to_get"][0], 0)
            self.assertGreater(figures["shell"]["port_to_get"][0], 0)
            self.assertGreater(figures["binary_size"], 0)
            self.assertGreater(sum(mem["shell_smaps"].values()), 0)
            self.assertGreater(sum(mem["least_smaps_after"].values()), 0)
            self.assertIn("mapping (Rss after the idle window", result.stdout)


if __name__ == "__main__":
    unittest.main()
