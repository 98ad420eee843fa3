"""Helpers for the demo server tests: the server process, HTTP, certificates
and small TLS servers on loopback."""

import http.client
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse
from datetime import datetime, timedelta, timezone

PHP = "/usr/bin/php"
SOURCE_DIR = os.environ.get(
    "NIMBEL_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
DEMO_DIR = os.path.join(SOURCE_DIR, "demo")


def wait_for(condition, timeout, what, interval=0.05):
    """Polls condition() until it returns something truthy; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def strict_json(text):
    """Parses JSON, refusing duplicate keys."""
    def no_duplicates(pairs):
        keys = [k for k, _ in pairs]
        if len(keys) != len(set(keys)):
            raise ValueError(f"duplicate keys in {keys}")
        return dict(pairs)
    return json.loads(text, object_pairs_hook=no_duplicates)


class DemoServer:
    """One run of `php artisan app:serve-local-api --port-file <file>` in demo/,
    in its own process group, with stdout and stderr collected."""

    def __init__(self, data_dir, env=None, merged=False):
        """`merged`: standard error goes into the standard output pipe, so
        that the output keeps the order in which the server wrote it."""
        self.data_dir = data_dir
        self.merged = merged
        self.port_file = os.path.join(data_dir, "server.port")
        self.pid_file = os.path.join(data_dir, "storage", "runtime", "server.pid")
        self.env = dict(os.environ)
        self.env.pop("PHP_CLI_SERVER_WORKERS", None)
        self.env.update({
            "NIMBEL_DATA_DIR": data_dir,
            "NIMBEL_APP_VERSION": "0.2.1",
            "NIMBEL_RELEASE_TARGET": "linux-x86_64-deb",
        })
        for key, value in (env or {}).items():
            if value is None:
                self.env.pop(key, None)
            else:
                self.env[key] = value
        self.proc = None
        self.port = None
        self.stdout = bytearray()
        self.stderr = bytearray()
        self._lock = threading.Lock()

    def start(self, timeout=30):
        os.makedirs(self.data_dir, exist_ok=True)
        for stale in (self.port_file, self.pid_file):
            try:
                os.unlink(stale)
            except FileNotFoundError:
                pass
        self.proc = subprocess.Popen(
            [PHP, "artisan", "app:serve-local-api", "--port-file", self.port_file],
            cwd=DEMO_DIR, env=self.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT if self.merged else subprocess.PIPE, process_group=0)
        streams = [(self.proc.stdout, self.stdout)] + ([] if self.merged else [(self.proc.stderr, self.stderr)])
        self._drains = [threading.Thread(target=self._drain, args=(stream, sink), daemon=True)
                        for stream, sink in streams]
        for thread in self._drains:
            thread.start()

        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited with {self.proc.returncode}: {self.output()}")
            try:
                with open(self.port_file, encoding="utf-8") as f:
                    text = f.read()
            except FileNotFoundError:
                return None
            if not re.fullmatch(r"\d+\n", text):
                return None
            port = int(text)
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
            except OSError:
                return None
            return port
        self.port = wait_for(ready, timeout, "the port file and a listening server")
        return self

    def _drain(self, stream, sink):
        for chunk in iter(lambda: stream.read1(4096), b""):
            with self._lock:
                sink.extend(chunk)

    def output(self):
        with self._lock:
            return (bytes(self.stdout) + b"\n" + bytes(self.stderr)).decode("utf-8", "replace")

    def stdout_text(self):
        with self._lock:
            return bytes(self.stdout).decode("utf-8")

    def group_alive(self):
        try:
            os.killpg(self.proc.pid, 0)
        except ProcessLookupError:
            return False
        # Zombies still count for kill(); look at the states of the members.
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == self.proc.pid and fields[0] != "Z":
                return True
        return False

    def stop(self):
        """SIGTERM to the group, SIGKILL to what is left after 1.5 s (as the shell does)."""
        if self.proc is None or self.proc.stdout.closed:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=1.5)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=10)
        self.close_pipes()

    def close_pipes(self):
        for thread in self._drains:
            thread.join(timeout=10)
        self.proc.stdout.close()
        if self.proc.stderr is not None:
            self.proc.stderr.close()

    # HTTP -----------------------------------------------------------------

    def request(self, method, path, body=None, host=None, headers=None, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            all_headers = {"Host": host if host is not None else f"127.0.0.1:{self.port}"}
            if body is not None:
                body = urllib.parse.urlencode(body).encode("ascii")
                all_headers["Content-Type"] = "application/x-www-form-urlencoded"
                all_headers["Content-Length"] = str(len(body))
            all_headers.update(headers or {})
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for name, value in all_headers.items():
                conn.putheader(name, value)
            conn.endheaders(body)
            response = conn.getresponse()
            data = response.read()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, data
        finally:
            conn.close()

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def post(self, path, form, **kwargs):
        return self.request("POST", path, body=form, **kwargs)

    def token(self):
        status, _, body = self.get("/")
        match = re.search(r'name="csrf_token" value="([0-9a-f]+)"', body.decode("utf-8"))
        if status != 200 or not match:
            raise AssertionError(f"no form token on the page (status {status})")
        return match.group(1)

    def tray_status(self):
        status, headers, body = self.get("/api/tray-status")
        if status != 200:
            raise AssertionError(f"/api/tray-status answered {status}")
        return strict_json(body.decode("utf-8"))

    def domains(self):
        status, _, body = self.get("/api/domains")
        if status != 200:
            raise AssertionError(f"/api/domains answered {status}")
        return strict_json(body.decode("utf-8"))

    def add_domain(self, host, port=""):
        status, headers, _ = self.post("/domains", {"csrf_token": self.token(), "host": host, "port": str(port)})
        if status != 303:
            raise AssertionError(f"adding {host} answered {status}")
        return headers["location"]

    def check_now_and_wait(self, timeout=60):
        """Asks for a check and waits until a run that began after the request has finished."""
        before = self.domains()["completed_runs"]
        status, _, _ = self.post("/check", {"csrf_token": self.token()})
        if status != 303:
            raise AssertionError(f"/check answered {status}")
        # A run already under way when the request came counts once; the
        # re-run it does for the request counts again.
        return self.wait_for_runs(before + 1, timeout, require_idle=True)

    def wait_for_runs(self, count, timeout=60, require_idle=True):
        def done():
            state = self.domains()
            if state["completed_runs"] >= count and (not require_idle or not state["checking"]) \
                    and all(d["result"] is not None for d in state["domains"]):
                return state
            return None
        return wait_for(done, timeout, f"{count} completed check run(s)", interval=0.1)


# Certificates ----------------------------------------------------------------

CA_CONFIG = """
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = {dir}
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
[ any_name ]
commonName = supplied
[ leaf ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = $ENV::LEAF_SAN
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = unused
[ ca_ext ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""


def _openssl(*args, env=None):
    # The configuration names $ENV::LEAF_SAN, which must be set for every command.
    done = subprocess.run(["openssl", *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          env={**os.environ, "LEAF_SAN": "DNS:unused.invalid", **(env or {})})
    if done.returncode != 0:
        raise AssertionError(f"openssl {args[0]} failed: {done.stderr.decode('utf-8', 'replace')}")


def _asn1_time(moment):
    return moment.strftime("%Y%m%d%H%M%SZ")


class TestCertificates:
    """A test CA and leaf certificates made with the openssl command."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="nimbel-demo-certs-")
        self.dir = self._tmp.name
        os.makedirs(os.path.join(self.dir, "issued"))
        open(os.path.join(self.dir, "index.txt"), "w").close()
        with open(os.path.join(self.dir, "serial"), "w") as f:
            f.write("1000\n")
        self.config = os.path.join(self.dir, "openssl.cnf")
        with open(self.config, "w") as f:
            f.write(CA_CONFIG.replace("{dir}", self.dir))
        self.ca_cert = os.path.join(self.dir, "ca.pem")
        self.ca_key = os.path.join(self.dir, "ca.key")
        _openssl("req", "-config", self.config, "-x509", "-newkey", "rsa:2048", "-nodes",
                 "-keyout", self.ca_key, "-out", self.ca_cert, "-days", "365",
                 "-subj", "/CN=Nimbel Demo Test CA/O=Nimbel Tests", "-extensions", "ca_ext")

    def leaf(self, name, common_name, san, not_before, not_after):
        key = os.path.join(self.dir, f"{name}.key")
        csr = os.path.join(self.dir, f"{name}.csr")
        cert = os.path.join(self.dir, f"{name}.pem")
        _openssl("req", "-config", self.config, "-new", "-newkey", "rsa:2048", "-nodes",
                 "-keyout", key, "-out", csr, "-subj", f"/CN={common_name}")
        _openssl("ca", "-batch", "-config", self.config, "-cert", self.ca_cert, "-keyfile", self.ca_key,
                 "-in", csr, "-out", cert, "-notext", "-extensions", "leaf",
                 "-startdate", _asn1_time(not_before), "-enddate", _asn1_time(not_after),
                 env={"LEAF_SAN": san})
        return cert, key

    def self_signed(self, name, common_name, san):
        key = os.path.join(self.dir, f"{name}.key")
        cert = os.path.join(self.dir, f"{name}.pem")
        _openssl("req", "-config", self.config, "-x509", "-newkey", "rsa:2048", "-nodes",
                 "-keyout", key, "-out", cert, "-days", "90", "-subj", f"/CN={common_name}",
                 "-addext", f"subjectAltName={san}")
        return cert, key

    @staticmethod
    def now():
        return datetime.now(timezone.utc).replace(microsecond=0)

    def cleanup(self):
        self._tmp.cleanup()


class TlsServer:
    """A TLS server on 127.0.0.1 that completes handshakes with one certificate
    and closes each connection; silent=True accepts TCP and never answers."""

    def __init__(self, cert=None, key=None, silent=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.silent = silent
        self.context = None
        if not silent:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(cert, key)
        self._held = []
        self._stopped = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stopped.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.silent:
                self._held.append(conn)
                continue
            threading.Thread(target=self._handshake, args=(conn,), daemon=True).start()

    def _handshake(self, conn):
        conn.settimeout(10)
        try:
            with self.context.wrap_socket(conn, server_side=True) as tls:
                try:
                    tls.recv(1)
                except (OSError, ssl.SSLError):
                    pass
        except (OSError, ssl.SSLError):
            conn.close()

    def stop(self):
        self._stopped.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for conn in self._held:
            conn.close()


def closed_port():
    """A loopback port with nothing listening on it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def days(n):
    return timedelta(days=n)
