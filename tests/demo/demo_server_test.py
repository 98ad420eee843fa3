"""The demo local server, started exactly as the desktop shell starts it."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from demo_fixtures import (DEMO_DIR, PHP, DemoServer, TestCertificates, TlsServer, closed_port,  # noqa: E402
                           days, strict_json, wait_for)

TRAY_KEYS = {"has_problems", "problem_domains", "last_new_problem_at", "notifications_sound_enabled", "release"}
ISO_UTC = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z")

CERTS = None


def setUpModule():
    global CERTS
    CERTS = TestCertificates()


def tearDownModule():
    CERTS.cleanup()


class ServerCase(unittest.TestCase):
    """A fresh data directory per test; servers started through self.server()."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="nimbel-demo-")
        self.data_dir = os.path.join(self.tmp, "data")
        self.servers = []
        self.tls_servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()
        for tls in self.tls_servers:
            tls.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def server(self, env=None, merged=False):
        server = DemoServer(self.data_dir, {"NIMBEL_DEMO_CAFILE": CERTS.ca_cert, **(env or {})}, merged=merged)
        self.servers.append(server)
        return server.start()

    def tls(self, cert=None, key=None, silent=False):
        server = TlsServer(cert, key, silent=silent)
        self.tls_servers.append(server)
        return server

    def valid_leaf(self, name="valid", host="localhost", lifetime=days(90)):
        now = CERTS.now()
        return CERTS.leaf(name, host, f"DNS:{host}", now - days(1), now + lifetime)


class StartAndStopTest(ServerCase):
    def test_start_reports_port_pid_and_serves_pages(self):
        server = self.server()
        with open(server.port_file, encoding="utf-8") as f:
            self.assertRegex(f.read(), r"^[1-9]\d*\n$")
        with open(server.pid_file, encoding="utf-8") as f:
            self.assertEqual(f.read().strip(), str(server.proc.pid))

        status, headers, body = server.get("/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/html"))
        page = body.decode("utf-8")
        self.assertIn("ВЕЛН-ТОРИК", page)
        self.assertIn('lang="ru"', page)
        # Nothing is loaded from elsewhere: styles and icon come from this server.
        for url in re.findall(r'(?:src|href)="([^"]+)"', page):
            if url.startswith(("http://", "https://")):
                self.assertNotRegex(page, rf'<(link|script|img)[^>]+"{re.escape(url)}"')
        status, headers, _ = server.get("/assets/style.css")
        self.assertEqual((status, headers["content-type"].split(";")[0]), (200, "text/css"))

        status, headers, body = server.get("/api/tray-status")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        tray = strict_json(body.decode("utf-8"))
        self.assertEqual(tray, {"has_problems": False, "problem_domains": [], "last_new_problem_at": None,
                                "notifications_sound_enabled": True, "release": None})

    def test_sigterm_to_the_group_ends_the_server(self):
        server = self.server()
        started = time.monotonic()
        os.killpg(server.proc.pid, signal.SIGTERM)
        server.proc.wait(timeout=5)
        self.assertLess(time.monotonic() - started, 5)
        wait_for(lambda: not server.group_alive(), 5, "the process group to be empty")
        # Log lines are UTF-8 text.
        server.stdout_text()
        self.assertIn(f"server: listening on http://127.0.0.1:{server.port}/", server.output())

    def test_requests_log_nothing(self):
        """The tray's polls and the pages make no line: only the server's own
        events and errors do. A refused request is one of those; it comes
        last, so once its line is out every earlier request's would be."""
        server = self.server(merged=True)
        log = server.stdout_text  # all of it, in order
        wait_for(lambda: "server: listening" in log() and "Development Server" in log(), 30, "the start lines")
        started = log().splitlines()
        for _ in range(5):
            server.tray_status()
        for path in ("/", "/assets/style.css", "/api/domains", "/about", "/no-such-page"):
            server.get(path)
        self.assertEqual(server.get("/", host="refused.example")[0], 421)
        wait_for(lambda: "refused.example" in log(), 30, "the refusal's line")
        later = log().splitlines()[len(started):]
        self.assertEqual(len(later), 1, later)
        self.assertIn('http: refused a request for host "refused.example"', later[0])

    def test_sigterm_also_ends_a_running_check(self):
        silent = self.tls(silent=True)
        server = self.server()
        server.add_domain("127.0.0.1", silent.port)
        wait_for(lambda: server.domains()["checking"], 20, "the check to start")
        os.killpg(server.proc.pid, signal.SIGTERM)
        server.proc.wait(timeout=5)
        wait_for(lambda: not server.group_alive(), 5, "the check worker to end on SIGTERM")

    def test_a_running_check_ends_with_the_server_alone(self):
        """A signal to the server's pid only (not its group) ends the check it
        started as well, at once: the worker would otherwise go through every
        listed domain, 5 s for each silent one, holding the server's log."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                silent = [self.tls(silent=True) for _ in range(20)]
                server = self.server(merged=True)
                for tls in silent:
                    server.add_domain("127.0.0.1", tls.port)
                wait_for(lambda: server.domains()["checking"], 20, "the check to start")
                os.kill(server.proc.pid, sig)
                server.proc.wait(timeout=30)
                # Twenty silent domains take the check 100 s.
                wait_for(lambda: not server.group_alive(), 60, "the check worker to end with the server")
                server.close_pipes()
                self.assertNotIn("check: finished", server.stdout_text())
                self.assertIn(f"check: the server (pid {server.proc.pid}) has ended; the check stops",
                              server.stdout_text())
                self.servers.remove(server)
                for tls in silent:
                    tls.stop()
                shutil.rmtree(self.data_dir, ignore_errors=True)

    def test_state_survives_a_restart(self):
        expired = CERTS.leaf("restart-expired", "localhost", "DNS:localhost", CERTS.now() - days(60), CERTS.now() - days(30))
        tls = self.tls(*expired)
        server = self.server()
        server.add_domain("localhost", tls.port)
        server.wait_for_runs(1)
        server.post("/settings/sound", {"csrf_token": server.token(), "enabled": "0"})
        before = server.tray_status()
        token = server.token()
        server.stop()

        again = self.server()
        self.assertNotEqual(again.port, None)
        self.assertEqual(again.tray_status(), before)
        self.assertEqual(again.tray_status()["notifications_sound_enabled"], False)
        self.assertEqual(again.token(), token, "the form secret belongs to the data directory")
        secret = os.path.join(self.data_dir, "storage", "app", "secret")
        self.assertEqual(os.stat(secret).st_mode & 0o777, 0o600)

    def test_damaged_storage_is_kept_aside(self):
        app_dir = os.path.join(self.data_dir, "storage", "app")
        os.makedirs(app_dir)
        for name in ["domains.json", "monitor.json", "settings.json"]:
            with open(os.path.join(app_dir, name), "w", encoding="utf-8") as f:
                f.write('{"domains": [')
        server = self.server()
        self.assertEqual(server.get("/")[0], 200)
        self.assertEqual(server.tray_status()["has_problems"], False)
        self.assertEqual(server.add_domain("localhost", closed_port()), "/?m=added")
        self.assertEqual([d["host"] for d in server.domains()["domains"]], ["localhost"])
        with open(os.path.join(app_dir, "domains.json.damaged"), encoding="utf-8") as f:
            self.assertEqual(f.read(), '{"domains": [')

    def test_command_line_errors(self):
        cases = [
            (["artisan"], "no command"),
            (["artisan", "app:nonsense"], "unknown command"),
            (["artisan", "app:serve-local-api"], "--port-file is required"),
            (["artisan", "app:serve-local-api", "--port-file"], "--port-file needs a file name"),
            (["artisan", "app:serve-local-api", "--port", "1"], "unknown option"),
        ]
        env = {**os.environ, "NIMBEL_DATA_DIR": self.data_dir}
        for args, message in cases:
            with self.subTest(args=args):
                done = subprocess.run([PHP, *args], cwd=DEMO_DIR, env=env, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=30)
                self.assertNotEqual(done.returncode, 0)
                err = done.stderr.decode("utf-8")
                self.assertIn(message, err)
                self.assertIn("usage: php artisan app:serve-local-api --port-file <file>", err)

    def test_missing_data_dir_fails_without_a_port_file(self):
        env = {k: v for k, v in os.environ.items() if k != "NIMBEL_DATA_DIR"}
        port_file = os.path.join(self.tmp, "server.port")
        done = subprocess.run([PHP, "artisan", "app:serve-local-api", "--port-file", port_file], cwd=DEMO_DIR,
                              env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("NIMBEL_DATA_DIR", done.stderr.decode("utf-8"))
        self.assertFalse(os.path.exists(port_file))


class RequestGuardTest(ServerCase):
    def test_wrong_host_header_is_refused(self):
        server = self.server()
        for host in ["evil.example", f"evil.example:{server.port}", f"localhost:{server.port}",
                     "127.0.0.1", f"127.0.0.1:{server.port + 1}"]:
            for path in ["/", "/api/tray-status"]:
                with self.subTest(host=host, path=path):
                    status, _, body = server.get(path, host=host)
                    self.assertEqual(status, 421)
                    self.assertNotIn(b"csrf_token", body)
        status, _, _ = server.post("/domains", {"csrf_token": server.token(), "host": "example.com"},
                                   host="rebound.example")
        self.assertEqual(status, 421)
        self.assertEqual(server.domains()["domains"], [])

    def test_forms_need_the_token_and_our_origin(self):
        server = self.server()
        token = server.token()
        refused = [
            ({"host": "example.com"}, {}),
            ({"host": "example.com", "csrf_token": ""}, {}),
            ({"host": "example.com", "csrf_token": "0" * 64}, {}),
            ({"host": "example.com", "csrf_token": token}, {"Origin": "http://evil.example"}),
            ({"host": "example.com", "csrf_token": token}, {"Origin": "null"}),
        ]
        for form, headers in refused:
            with self.subTest(form=form, headers=headers):
                status, _, _ = server.post("/domains", form, headers=headers)
                self.assertEqual(status, 403)
        for path in ["/domains/delete", "/check", "/settings/sound", "/settings/release"]:
            with self.subTest(path=path):
                self.assertEqual(server.post(path, {"enabled": "0", "offered": "1"})[0], 403)
        self.assertEqual(server.domains()["domains"], [])
        self.assertTrue(server.tray_status()["notifications_sound_enabled"])
        self.assertIsNone(server.tray_status()["release"])

        status, _, _ = server.post("/domains", {"host": f"localhost:{closed_port()}", "csrf_token": token},
                                   headers={"Origin": f"http://127.0.0.1:{server.port}"})
        self.assertEqual(status, 303)

    def test_wrong_methods_and_unknown_paths(self):
        server = self.server()
        self.assertEqual(server.get("/domains")[0], 405)
        self.assertEqual(server.post("/api/tray-status", {})[0], 405)
        self.assertEqual(server.get("/no/such/page")[0], 404)
        # The program files under the document root are not served as they are.
        for path in ["/router.php", "/../artisan", "/assets/../router.php"]:
            with self.subTest(path=path):
                status, _, body = server.get(path)
                self.assertNotIn(b"<?php", body)


class DomainFormTest(ServerCase):
    def test_add_and_remove_domains(self):
        # Every domain added here is checked in the background, so all of
        # them are loopback addresses with nothing listening.
        server = self.server()
        closed, other = closed_port(), closed_port()
        self.assertEqual(server.add_domain("localhost", closed), "/?m=added")
        self.assertEqual(server.add_domain(f"https://LocalHost:{other}/some/path"), "/?m=added")
        self.assertEqual(server.add_domain("127.0.0.2"), "/?m=added")
        self.assertEqual(server.add_domain(f"[::1]:{closed}"), "/?m=added")
        self.assertEqual(server.add_domain("localhost", other), "/?m=exists#add")
        listed = [(d["host"], d["port"]) for d in server.domains()["domains"]]
        self.assertEqual(listed, [("localhost", closed), ("localhost", other), ("127.0.0.2", 443), ("::1", closed)])
        page = server.get("/?m=exists")[2].decode("utf-8")
        self.assertIn("Этот домен уже в списке.", page)
        self.assertIn(f"[::1]:{closed}", page)

        status, headers, _ = server.post("/domains/delete", {"csrf_token": server.token(), "domain": f"localhost:{other}"})
        self.assertEqual((status, headers["location"]), (303, "/?m=removed"))
        listed = [(d["host"], d["port"]) for d in server.domains()["domains"]]
        self.assertEqual(listed, [("localhost", closed), ("127.0.0.2", 443), ("::1", closed)])
        status, headers, _ = server.post("/domains/delete", {"csrf_token": server.token(), "domain": "nowhere:1"})
        self.assertEqual(headers["location"], "/?m=not_found")
        self.assertEqual(len(server.wait_for_runs(1)["domains"]), 3)

        # The list is stored as JSON in the data directory and nothing is left half-written.
        app_dir = os.path.join(self.data_dir, "storage", "app")
        with open(os.path.join(app_dir, "domains.json"), encoding="utf-8") as f:
            stored = strict_json(f.read())
        self.assertEqual([d["host"] for d in stored["domains"]], ["localhost", "127.0.0.2", "::1"])
        self.assertEqual([n for n in os.listdir(app_dir) if ".tmp-" in n], [])

    def test_bad_input_is_refused_with_a_message(self):
        server = self.server()
        cases = [
            ("", "", "invalid_host"),
            ("   ", "", "invalid_host"),
            ("exa mple.com", "", "invalid_host"),
            ("bad_label-.com", "", "invalid_host"),
            ("-leading.example", "", "invalid_host"),
            ("999.1.1.1", "", "invalid_host"),
            ("пример.рф", "", "idn_host"),
            ("example.com", "0", "invalid_port"),
            ("example.com", "65536", "invalid_port"),
            ("example.com", "44x", "invalid_port"),
            ("example.com:443", "8443", "port_conflict"),
            ("<script>alert(1)</script>", "", "invalid_host"),
        ]
        for host, port, code in cases:
            with self.subTest(host=host, port=port):
                location = server.add_domain(host, port)
                self.assertTrue(location.startswith(f"/?m={code}"), location)
        self.assertEqual(server.domains()["domains"], [])
        # What was typed comes back into the form, escaped.
        status, _, body = server.get("/?m=invalid_host&host=%3Cscript%3Ealert(1)%3C%2Fscript%3E")
        self.assertEqual(status, 200)
        self.assertNotIn(b"<script>", body)
        self.assertIn("Не удалось распознать имя хоста".encode("utf-8"), body)


class CertificateCheckTest(ServerCase):
    def test_each_kind_of_certificate(self):
        now = CERTS.now()
        kinds = {
            "ok": self.valid_leaf("kind-valid"),
            "expiring": CERTS.leaf("kind-expiring", "localhost", "DNS:localhost", now - days(80), now + days(5)),
            "expired": CERTS.leaf("kind-expired", "localhost", "DNS:localhost", now - days(60), now - days(30)),
            "name_mismatch": CERTS.leaf("kind-wrong-name", "wrong.example", "DNS:wrong.example", now - days(1), now + days(90)),
            "untrusted": CERTS.self_signed("kind-self-signed", "localhost", "DNS:localhost"),
        }
        servers = {kind: self.tls(*pair) for kind, pair in kinds.items()}
        closed = closed_port()
        server = self.server()
        order = ["expired", "ok", "name_mismatch", "untrusted", "expiring"]
        for kind in order:
            server.add_domain("localhost", servers[kind].port)
        server.add_domain("127.0.0.1", closed)
        state = server.wait_for_runs(1)

        results = {d["port"]: d["result"] for d in state["domains"]}
        for kind in order:
            with self.subTest(kind=kind):
                self.assertEqual(results[servers[kind].port]["status"], kind, results[servers[kind].port])
        self.assertEqual(results[closed]["status"], "unreachable")

        valid = results[servers["ok"].port]
        self.assertIn("localhost", valid["subject"])
        self.assertIn("Nimbel Demo Test CA", valid["issuer"])
        self.assertGreater(valid["valid_to"], time.time() + 80 * 86400)

        tray = server.tray_status()
        self.assertTrue(tray["has_problems"])
        self.assertEqual(tray["problem_domains"],
                         [f"localhost:{servers[k].port}" for k in order if k != "ok"] + [f"127.0.0.1:{closed}"])
        self.assertRegex(tray["last_new_problem_at"], ISO_UTC)

        page = server.get("/")[2].decode("utf-8")
        for text in ["Nimbel Demo Test CA", "Истёк", "Скоро истекает", "Имя не совпадает",
                     "Недоверенная цепочка", "Недоступен", "В порядке"]:
            self.assertIn(text, page)

    def test_without_the_test_ca_a_valid_chain_is_untrusted(self):
        tls = self.tls(*self.valid_leaf("no-ca-valid"))
        server = self.server({"NIMBEL_DEMO_CAFILE": None})
        server.add_domain("localhost", tls.port)
        state = server.wait_for_runs(1)
        self.assertEqual(state["domains"][0]["result"]["status"], "untrusted")

    def test_only_ok_domains_mean_no_problems(self):
        tls = self.tls(*self.valid_leaf("all-ok"))
        server = self.server()
        server.add_domain("localhost", tls.port)
        server.wait_for_runs(1)
        self.assertEqual(server.tray_status(), {"has_problems": False, "problem_domains": [],
                                                "last_new_problem_at": None,
                                                "notifications_sound_enabled": True, "release": None})

    def test_tray_status_answers_while_a_check_hangs(self):
        silent = self.tls(silent=True)
        server = self.server()
        server.add_domain("127.0.0.1", silent.port)
        wait_for(lambda: server.domains()["checking"], 20, "the check to start")
        started = time.monotonic()
        status, _, _ = server.get("/api/tray-status", timeout=5)
        self.assertEqual(status, 200)
        self.assertEqual(server.get("/", timeout=5)[0], 200)
        self.assertLess(time.monotonic() - started, 5)
        # Asked for while a check runs: that check goes round once more
        # instead of a second one running beside it.
        self.assertEqual(server.post("/check", {"csrf_token": server.token()})[0], 303)
        state = server.wait_for_runs(2, timeout=90)
        self.assertEqual(state["domains"][0]["result"]["status"], "unreachable")
        log = server.stdout_text()
        self.assertEqual(log.count("check: 127.0.0.1:%d unreachable" % silent.port), 2, log)
        self.assertEqual(log.count("check: starting"), 2, log)

    def test_stale_results_start_a_background_check(self):
        tls = self.tls(*self.valid_leaf("periodic"))
        server = self.server({"NIMBEL_DEMO_CHECK_INTERVAL": "1"})
        server.add_domain("localhost", tls.port)
        first = server.wait_for_runs(1)["completed_runs"]
        # Only the tray poll: no form, no button.
        wait_for(lambda: server.tray_status() and server.domains()["completed_runs"] > first, 60,
                 "a check started by a tray-status request", interval=0.3)


class NewProblemMarkerTest(ServerCase):
    def test_marker_moves_only_when_a_new_problem_appears(self):
        valid = self.tls(*self.valid_leaf("marker-valid"))
        expired = self.tls(*CERTS.leaf("marker-expired", "localhost", "DNS:localhost",
                                       CERTS.now() - days(60), CERTS.now() - days(30)))
        server = self.server()
        server.add_domain("localhost", valid.port)
        server.wait_for_runs(1)
        self.assertIsNone(server.tray_status()["last_new_problem_at"])

        server.add_domain("localhost", expired.port)
        server.wait_for_runs(2)
        first = server.tray_status()["last_new_problem_at"]
        self.assertRegex(first, ISO_UTC)

        # The same problem found again leaves the marker alone.
        server.check_now_and_wait()
        server.check_now_and_wait()
        self.assertEqual(server.tray_status()["last_new_problem_at"], first)

        # The good domain goes down: a new problem.
        valid.stop()
        server.check_now_and_wait()
        tray = server.tray_status()
        second = tray["last_new_problem_at"]
        self.assertRegex(second, ISO_UTC)
        self.assertNotEqual(second, first)
        self.assertEqual(tray["problem_domains"], [f"localhost:{valid.port}", f"localhost:{expired.port}"])

        # Removing a problem domain is not a new problem; adding it back is.
        server.post("/domains/delete", {"csrf_token": server.token(), "domain": f"localhost:{expired.port}"})
        self.assertEqual(server.tray_status()["last_new_problem_at"], second)
        self.assertEqual(server.tray_status()["problem_domains"], [f"localhost:{valid.port}"])
        runs = server.domains()["completed_runs"]
        server.add_domain("localhost", expired.port)
        server.wait_for_runs(runs + 1)
        third = server.tray_status()["last_new_problem_at"]
        self.assertNotEqual(third, second)

        # Kept across a restart of the server.
        server.stop()
        again = self.server()
        self.assertEqual(again.tray_status()["last_new_problem_at"], third)
        log = server.stdout_text()
        self.assertEqual(log.count("state: new problem on"), 3, log)


class SettingsTest(ServerCase):
    def test_sound_setting(self):
        server = self.server()
        status, headers, _ = server.post("/settings/sound", {"csrf_token": server.token(), "enabled": "0"})
        self.assertEqual((status, headers["location"]), (303, "/?m=sound_off#settings"))
        self.assertIs(server.tray_status()["notifications_sound_enabled"], False)
        server.post("/settings/sound", {"csrf_token": server.token(), "enabled": "1"})
        self.assertIs(server.tray_status()["notifications_sound_enabled"], True)

    def test_release_switch(self):
        server = self.server({"NIMBEL_RELEASE_TARGET": "linux-x86_64-appimage"})
        status, headers, _ = server.post("/settings/release", {"csrf_token": server.token(), "offered": "1",
                                                               "version": " 1.4.0+abc "})
        self.assertEqual((status, headers["location"]), (303, "/?m=release_on#settings"))
        release = server.tray_status()["release"]
        self.assertEqual(set(release), {"target", "version", "installed_version", "release_url"})
        self.assertEqual(release["target"], "linux-x86_64-appimage")
        self.assertEqual(release["version"], "1.4.0+abc")
        self.assertEqual(release["installed_version"], "0.2.1")
        prefix = f"http://127.0.0.1:{server.port}/"
        self.assertTrue(release["release_url"].startswith(prefix), release["release_url"])
        status, _, body = server.get("/" + release["release_url"][len(prefix):])
        self.assertEqual(status, 200)
        self.assertIn(b"1.4.0+abc", body)

        # A version that is not acceptable changes nothing.
        for bad in ["", "   ", "x" * 65, "1.0\n2"]:
            with self.subTest(version=bad):
                _, headers, _ = server.post("/settings/release", {"csrf_token": server.token(), "offered": "1",
                                                                  "version": bad})
                self.assertEqual(headers["location"], "/?m=invalid_version#settings")
                self.assertEqual(server.tray_status()["release"]["version"], "1.4.0+abc")

        # Unticked box: no release; the version is kept for next time.
        server.post("/settings/release", {"csrf_token": server.token(), "version": "1.4.0+abc"})
        self.assertIsNone(server.tray_status()["release"])
        self.assertIn('value="1.4.0+abc"', server.get("/")[2].decode("utf-8"))

    def test_release_defaults_without_environment(self):
        server = self.server({"NIMBEL_RELEASE_TARGET": None, "NIMBEL_APP_VERSION": None})
        server.post("/settings/release", {"csrf_token": server.token(), "offered": "1", "version": "2.0"})
        release = server.tray_status()["release"]
        self.assertEqual((release["target"], release["version"], release["installed_version"]),
                         ("linux-x86_64-deb", "2.0", None))

    def test_unicode_version_is_valid_json_text(self):
        server = self.server()
        server.post("/settings/release", {"csrf_token": server.token(), "offered": "1", "version": "2.0 бета"})
        status, _, body = server.get("/api/tray-status")
        self.assertEqual(strict_json(body.decode("utf-8"))["release"]["version"], "2.0 бета")


@unittest.skipUnless(shutil.which("Xvfb"), "needs Xvfb")
class BrowserFormTest(ServerCase):
    """The forms work from a real WebKitGTK view, with the headers it sends."""

    def setUp(self):
        super().setUp()
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp"], pass_fds=[write_end],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.display = ":" + f.readline().strip()
        self.assertNotEqual(self.display, ":", "Xvfb did not report a display")

    def tearDown(self):
        self.xvfb.terminate()
        self.xvfb.wait(timeout=10)
        super().tearDown()

    def drive(self, *args, env=None):
        """Runs webkit_form_driver.py on the display; its JSON report."""
        home = os.path.join(self.tmp, "home")
        os.makedirs(home, exist_ok=True)
        full_env = {**os.environ, "DISPLAY": self.display, "HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
                    "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
                    "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "LIBGL_ALWAYS_SOFTWARE": "1", **(env or {})}
        full_env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        done = subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                "webkit_form_driver.py"), *args],
                              env=full_env, capture_output=True, timeout=300)
        lines = done.stdout.decode("utf-8").strip().splitlines()
        self.assertTrue(lines, done.stderr.decode("utf-8", "replace"))
        result = strict_json(lines[-1])
        self.assertNotIn("error", result, done.stderr.decode("utf-8", "replace")[-3000:])
        return result

    def test_add_form_submitted_by_webkit(self):
        server = self.server()
        closed = closed_port()
        result = self.drive(f"http://127.0.0.1:{server.port}/", "localhost", str(closed))
        self.assertEqual(result.get("uri"), f"http://127.0.0.1:{server.port}/?m=added", result)
        self.assertIn("ВЕЛН-ТОРИК", result["title"])
        self.assertEqual([(d["host"], d["port"]) for d in server.domains()["domains"]], [("localhost", closed)])

    def test_the_page_follows_a_domain_added_by_typing(self):
        """With every certificate in order, a domain with a problem is typed
        into the form and sent with Enter: the page that says so comes
        without a reload, and what is typed into the form meanwhile stays."""
        good = self.tls(*self.valid_leaf())
        bad = self.tls(*CERTS.self_signed("typed-self-signed", "localhost", "DNS:localhost"))
        server = self.server()
        server.add_domain("localhost", good.port)
        server.wait_for_runs(1)
        self.assertIn("Все сертификаты в порядке", server.get("/")[2].decode("utf-8"))
        problem = "Есть проблемы: 1 из 2"
        result = self.drive("--type", f"http://127.0.0.1:{server.port}/", "localhost", str(bad.port),
                            "--then-type", "draft.example", "--follow", problem)
        self.assertEqual(result["uri"], f"http://127.0.0.1:{server.port}/?m=added", result)
        self.assertEqual([(d["host"], d["port"]) for d in server.domains()["domains"]],
                         [("localhost", good.port), ("localhost", bad.port)])
        self.assertEqual(result["headlines"][-1], problem, result)
        self.assertNotIn("Все сертификаты в порядке", result["headlines"], result)
        self.assertEqual(result["loads_after"], [], "the page was loaded again")
        self.assertEqual(result["host_field"], "draft.example", result)

    def test_the_page_follows_the_desktop_colour_preferences(self):
        """A dark theme makes WebKit report prefers-color-scheme: dark, the
        high-contrast theme prefers-contrast: more; the page's colours follow,
        on the screen as well."""
        server = self.server()
        cases = [
            ("light", {}, (False, False), (0xf4, 0xf6, 0xfb), (0x1c, 0x23, 0x33)),
            ("dark", {"GTK_THEME": "Adwaita:dark"}, (True, False), (0x14, 0x17, 0x1f), (0xe6, 0xe9, 0xf0)),
            ("more contrast", {"GTK_THEME": "HighContrast"}, (False, True), (0xf4, 0xf6, 0xfb), (0, 0, 0)),
        ]
        for name, env, preferences, background, text in cases:
            with self.subTest(name):
                shot = os.path.join(self.tmp, f"{name}.png")
                result = self.drive("--shot", shot, f"http://127.0.0.1:{server.port}/", env=env)
                self.assertEqual((result["dark"], result["more_contrast"]), preferences, result)
                self.assertEqual(result["background"], "rgb(%d, %d, %d)" % background, result)
                self.assertEqual(result["text"], "rgb(%d, %d, %d)" % text, result)
                # Left of the cards, below the header: the page's background.
                self.assertEqual(png_pixels(shot)(4, 150), background)

    def test_buttons_fit_the_window_at_a_text_scale_of_one_and_a_half(self):
        """At GDK_DPI_SCALE=1.5 in the shell's window size, every button of
        the domain list's page (each row's «Удалить», «Проверить сейчас») is
        inside the window, and the screenshot shows it there: its border's
        colour at its right edge."""
        long_name = "a-rather-long-certificate-name-for-the-table.monitoring.example"
        leaf = CERTS.leaf("wide", long_name, f"DNS:localhost,DNS:{long_name},DNS:www.{long_name}",
                          CERTS.now() - days(1), CERTS.now() + days(90))
        servers = [self.tls(*leaf) for _ in range(3)]
        server = self.server()
        for tls in servers:
            server.add_domain("localhost", tls.port)
        server.wait_for_runs(1)
        shot = os.path.join(os.environ.get("NIMBEL_SHOT_DIR", self.tmp), "page.png")
        result = self.drive("--shot", shot, "--size", "1340x900", f"http://127.0.0.1:{server.port}/",
                            env={"GDK_DPI_SCALE": "1.5"})
        width, height = result["screenshot"]
        # WebKit scales the page with the text: CSS pixels are the scale's
        # multiple on the screen.
        viewport = result["viewport"][0]
        self.assertAlmostEqual(width / viewport, 1.5, delta=0.01)
        scale = width / viewport
        texts = [b["text"] for b in result["buttons"]]
        self.assertEqual(texts.count("Удалить"), 3, texts)
        self.assertIn("Проверить сейчас", texts)
        self.assertLessEqual(result["scroll_width"], viewport, "the page runs past the window's edge")
        accent = (0x2f, 0x5b, 0xea)
        picture = png_pixels(shot)
        for button in result["buttons"]:
            if button["text"] not in ("Удалить", "Проверить сейчас") or button["bottom"] * scale >= height:
                continue
            with self.subTest(button=button["text"], top=button["top"]):
                self.assertLessEqual(button["right"], viewport, button)
                # The border, a pixel or two wide, at the button's right edge.
                right, y = int(button["right"] * scale), int((button["top"] + button["bottom"]) / 2 * scale)
                near = [max(abs(a - b) for a, b in zip(picture(x, y), accent)) for x in range(right - 4, right + 1)
                        if 0 <= x < width]
                self.assertTrue(near and min(near) < 48,
                                f"no button border left of ({right}, {y}) in the screenshot {shot}: {near}")


def png_pixels(path):
    """A function (x, y) -> (r, g, b) over an 8-bit RGB or RGBA PNG."""
    import struct
    import zlib
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, chunks, header = 8, [], None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, corner = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xff
            elif kind == 2:
                line[i] = (line[i] + up) & 0xff
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xff
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xff
        rows.append(line)
        previous = line

    def pixel(x, y):
        return tuple(rows[y][x * channels:x * channels + 3])
    return pixel


class LinksTest(ServerCase):
    def test_links_show_the_navigation_rule(self):
        server = self.server()
        page = server.get("/")[2].decode("utf-8")
        links = re.findall(r"<a ([^>]*)>", page)
        hrefs = [re.search(r'href="([^"]*)"', a).group(1) for a in links]
        self.assertIn("https://www.debian.org/", hrefs)
        self.assertTrue(any('target="_blank"' in a for a in links))
        internal = [h for h in hrefs if h.startswith("/")]
        self.assertTrue(internal)
        for href in internal:
            with self.subTest(href=href):
                self.assertEqual(server.get(href.split("#")[0])[0], 200)
        for href in hrefs:
            self.assertTrue(href.startswith("/") or href.startswith("https://www.debian.org/"), href)


if __name__ == "__main__":
    unittest.main()
