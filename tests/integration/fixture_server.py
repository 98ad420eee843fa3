#!/usr/bin/python3
"""A scriptable stand-in for the local server, started by the shell exactly
like the real one: `<app>/php/php artisan app:serve-local-api --port-file F`.

Its behaviour comes from the JSON file named by NIMBEL_FIXTURE (re-read for
every request, so a test can change answers while the shell runs):

  port_mode      "normal" (write the port once listening), "late" (write the
                 port, start listening `listen_delay` seconds later),
                 "text" (write `port_text` instead of the port), "link"
                 (make the port file a symbolic link to `port_link`), "backlog"
                 (listen with a backlog of one, fill it with connections of
                 its own, write the port and never accept), "none"
  status_body    text answered at /api/tray-status (default: no problems)
  status_code    HTTP status for /api/tray-status (default 200)
  status_delay   seconds to wait before answering /api/tray-status
  page           HTML answered at "/" (other paths get a plain page)
  responses      {path: {"status": N, "headers": [[name, value]], "body": text}}:
                 the answer to GET of that path (query included), before
                 the page rule; with "hold_until": a request line, the
                 answer waits until a request starting with that line has
                 come (up to 120 s), and "HELD <path>" is logged as it goes
  ignore_sigterm true: SIGTERM is ignored
  child          true: start a child in the same process group that
                 ignores SIGTERM
  print          list of lines written at start: [stream, text-as-latin1]
  print_repeated list of [stream, text-as-latin1, count], written after
                 "print": the text `count` times over, nothing added
  exit_at_start  an exit status: exit with it right after start.json (and
                 the child, when asked) are written, before anything else
  exit_after_print an exit status: exit with it right after "print" and
                 "print_repeated" are written
  flood          {"bytes": N, "seconds": S, "line": L}: right after the
                 prints, one thread per stream writes numbered lines of L
                 bytes ("flood <stream> <8-digit number> xxx...") until N
                 bytes are out, spread over about S seconds, in writes of
                 whole lines of at most 4096 bytes; then it writes the line
                 count to flood-<stream>.done in the log directory
  status_sequence list of objects with any of status_body, status_code,
                 status_delay, status_padding: the n-th /api/tray-status
                 request of this process (from 1) takes its keys from entry
                 n-1 before the top-level ones; past the end of the list
                 only the top-level keys apply
  status_padding number of spaces appended to the tray-status body
  timing_log     true: also write timing.log (below)
  daemon         true: start a daemon in a session of its own (setsid) that
                 ignores SIGTERM and keeps the server's standard output and
                 error open; its pid goes to start.json as "daemon_pid" and
                 to daemons.log (one a line, of every start)
  exit_after_ready seconds: once the port file is written and the server
                 listens, exit with status 0 after that long
  close_listener true (looked at every 0.1 s while it serves): close the
                 listening socket and live on without one, as a server whose
                 listener failed does; "listener-closed" (with the port) goes
                 to the log directory once it is closed
  term_note      seconds: SIGTERM is ignored by the server and by a child in
                 its group (which it starts), and each writes a note that
                 long after the signal came: term-note-server and
                 term-note-child in the log directory
  listen_kind    where the listener is, besides "normal": "ipv6" (on ::1
                 only), "twin" (a second socket on the same port with
                 SO_REUSEPORT, held by a process in a group of its own,
                 whose pid goes to start.json as "twin_pid"), "setsid" (the
                 listening socket handed to a child in a session of its own,
                 pid as "twin_pid", the server itself keeping no copy)
  (a GET of /exit-now?status=N makes the server exit with status N; a
  WebSocket handshake at /ws is accepted, and the server sends the text
  "hello from the server" and waits for the client to close)
  later_starts   an object whose keys replace the top-level ones in every
                 start of the server but the first (counted in the log
                 directory), e.g. {"exit_at_start": 1}

Everything it sees goes to the directory NIMBEL_FIXTURE_LOG: start.json
(argv, cwd, environment, pid, pgid, signal state, stdin; of the latest
start), starts.log (one JSON object a start: number, pid, pgid, its port
once it is bound and "at", the CLOCK_MONOTONIC seconds then), requests.log (one "METHOD path" line a request) and
requests-by-port.log (the same lines, each after the port and a space). With "timing_log", timing.log gets one
"<seconds> <event>" line per event, the seconds on CLOCK_MONOTONIC (the same
clock for every process of the machine): "process-start" (when the kernel
started this process, at its 10 ms tick resolution), "port-written", and
"GET <path>" / "POST <path>" as each request arrives.
"""

import base64
import hashlib
import http.server
import json
import os
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time

CONFIG_PATH = os.environ.get("NIMBEL_FIXTURE", "")
LOG_DIR = os.environ.get("NIMBEL_FIXTURE_LOG", "")
DEFAULT_STATUS = json.dumps({"has_problems": False, "problem_domains": [], "last_new_problem_at": None,
                             "notifications_sound_enabled": True, "release": None})
DEFAULT_PAGE = "<!doctype html><html><head><meta charset=utf-8><title>Fixture</title></head>" \
               "<body><h1>fixture</h1></body></html>"
log_lock = threading.Lock()
status_lock = threading.Lock()
status_requests = 0
TIMING = False
START_NUMBER = 1
LISTEN_PORT = 0


def log_timing(event, at=None):
    if not (TIMING and LOG_DIR):
        return
    at = time.monotonic() if at is None else at
    with log_lock, open(os.path.join(LOG_DIR, "timing.log"), "a", encoding="utf-8") as f:
        f.write(f"{at:.6f} {event}\n")


def process_start_monotonic():
    """This process's start time from /proc/self/stat (boot-time ticks),
    moved onto CLOCK_MONOTONIC."""
    with open("/proc/self/stat", encoding="ascii", errors="replace") as f:
        ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    since_boot = ticks / os.sysconf("SC_CLK_TCK")
    return since_boot - (time.clock_gettime(time.CLOCK_BOOTTIME) - time.monotonic())


def config():
    try:
        with open(CONFIG_PATH, encoding="utf-8") as f:
            cfg = json.load(f)
    except (OSError, ValueError):
        return {}
    if START_NUMBER > 1 and isinstance(cfg.get("later_starts"), dict):
        cfg = dict(cfg, **cfg["later_starts"])
    return cfg


def count_start():
    """This start's number: one more than the starts logged before it."""
    if not LOG_DIR:
        return 1
    try:
        with open(os.path.join(LOG_DIR, "starts.log"), encoding="utf-8") as f:
            return sum(1 for _ in f) + 1
    except OSError:
        return 1


def log_start(record):
    if LOG_DIR:
        with log_lock, open(os.path.join(LOG_DIR, "starts.log"), "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


def log_request(line):
    if not LOG_DIR:
        return
    with log_lock:
        with open(os.path.join(LOG_DIR, "requests.log"), "a", encoding="utf-8") as f:
            f.write(line + "\n")
        with open(os.path.join(LOG_DIR, "requests-by-port.log"), "a", encoding="utf-8") as f:
            f.write(f"{LISTEN_PORT} {line}\n")


def wait_for_request(prefix, timeout=120.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with log_lock, open(os.path.join(LOG_DIR, "requests.log"), encoding="utf-8") as f:
                if any(line.startswith(prefix) for line in f):
                    return
        except OSError:
            pass
        time.sleep(0.02)


def proc_status_field(name):
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split()[1]
    return ""


def status_override(cfg):
    """The status_sequence entry for this tray-status request, if any."""
    global status_requests
    with status_lock:
        status_requests += 1
        index = status_requests - 1
    sequence = cfg.get("status_sequence", [])
    return sequence[index] if index < len(sequence) else {}


def flood(stream, fd, spec):
    total = int(spec.get("bytes", 0))
    seconds = float(spec.get("seconds", 0))
    length = max(30, min(4096, int(spec.get("line", 200))))
    began = time.monotonic()
    written = 0
    number = 0
    while written < total:
        chunk = []
        size = 0
        while size + length <= 4096 and written + size < total:
            head = f"flood {stream} {number:08d} "
            chunk.append(head + "x" * (length - len(head) - 1) + "\n")
            size += length
            number += 1
        data = "".join(chunk).encode("ascii")
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        written += size
        if seconds > 0:
            ahead = began + seconds * written / total - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
    if LOG_DIR:
        with open(os.path.join(LOG_DIR, f"flood-{stream}.done"), "w", encoding="ascii") as f:
            f.write(f"{number}\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def send(self, code, body, content_type, headers=()):
        data = body.encode("utf-8", "surrogateescape")
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            pass

    def do_GET(self):
        cfg = config()
        log_timing("GET " + self.path)
        log_request("GET " + self.path)
        if self.path.split("?")[0] == "/api/tray-status":
            cfg = dict(cfg, **status_override(cfg))
            delay = float(cfg.get("status_delay", 0))
            if delay:
                time.sleep(delay)
            body = cfg.get("status_body", DEFAULT_STATUS) + " " * int(cfg.get("status_padding", 0))
            self.send(int(cfg.get("status_code", 200)), body, "application/json")
            return
        if self.path.startswith("/exit-now?status="):
            # The server stops on its own, as a crash would have it.
            self.send(204, "", "text/plain")
            self.wfile.flush()
            os._exit(int(self.path.split("=", 1)[1]))
        if self.path == "/ws" and self.headers.get("Upgrade", "").lower() == "websocket":
            self.websocket()
            return
        if self.path.startswith("/report?"):
            self.send(204, "", "text/plain")
            return
        answer = cfg.get("responses", {}).get(self.path)
        if answer is not None and answer.get("hold_until"):
            wait_for_request(answer["hold_until"])
            log_request("HELD " + self.path)
        if answer is not None:
            headers = [h for h in answer.get("headers", []) if h[0].lower() != "content-type"]
            content_type = next((h[1] for h in answer.get("headers", []) if h[0].lower() == "content-type"),
                                "text/html; charset=utf-8")
            self.send(int(answer.get("status", 200)), answer.get("body", ""), content_type, headers)
            return
        page = cfg.get("page", DEFAULT_PAGE) if self.path == "/" else DEFAULT_PAGE
        self.send(200, page, "text/html; charset=utf-8")

    def websocket(self):
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept.decode())
        self.end_headers()
        message = b"hello from the server"
        try:
            self.wfile.write(bytes([0x81, len(message)]) + message)
            self.wfile.flush()
            self.connection.settimeout(60)
            while self.connection.recv(4096):
                pass
        except OSError:
            pass
        self.close_connection = True

    def do_POST(self):
        log_timing("POST " + self.path)
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        log_request("POST " + self.path + " " + body)
        self.send(204, "", "text/plain")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def term_note_after(name, seconds):
    def note():
        with open(os.path.join(LOG_DIR, "term-note-" + name), "w", encoding="ascii") as f:
            f.write(f"{os.getpid()}\n")

    def on_term(_sig, _frame):
        threading.Timer(seconds, note).start()
    signal.signal(signal.SIGTERM, on_term)


def hold_socket_forever(fd):
    """A process that only keeps a listening socket open."""
    sock = socket.socket(fileno=fd)
    while True:
        time.sleep(60)
    return sock


def main():
    args = sys.argv[1:]
    if args[:1] == ["--term-note-child"]:
        term_note_after("child", float(args[1]))
        # The server goes on once the handler is in place.
        os.write(int(args[2]), b"1")
        os.close(int(args[2]))
        while True:
            time.sleep(1)
    if args[:1] == ["--hold-socket"]:
        if args[1] == "setsid":
            os.setsid()
        else:
            os.setpgid(0, 0)
        hold_socket_forever(int(args[2]))
    global TIMING, START_NUMBER, LISTEN_PORT
    START_NUMBER = count_start()
    cfg = config()
    TIMING = bool(cfg.get("timing_log"))
    if TIMING:
        log_timing("process-start", process_start_monotonic())
    if cfg.get("ignore_sigterm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    port_file = args[args.index("--port-file") + 1] if "--port-file" in args else None

    start = {
        "argv": sys.argv, "cwd": os.getcwd(), "pid": os.getpid(), "pgid": os.getpgid(0), "sid": os.getsid(0),
        "env": dict(os.environ), "sig_blocked": proc_status_field("SigBlk"), "sig_ignored": proc_status_field("SigIgn"),
        "stdin": os.readlink("/proc/self/fd/0"),
        "port_file_existed": bool(port_file and os.path.exists(port_file)),
        "pid_file_existed": os.path.exists(os.path.join(os.environ.get("NIMBEL_DATA_DIR", "/nonexistent"),
                                                        "storage", "runtime", "server.pid")),
    }
    if cfg.get("child"):
        child = subprocess.Popen(["/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"])
        start["child_pid"] = child.pid
    if "term_note" in cfg:
        term_note_after("server", float(cfg["term_note"]))
        ready_read, ready_write = os.pipe()
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--term-note-child",
                                  str(cfg["term_note"]), str(ready_write)], pass_fds=[ready_write])
        os.close(ready_write)
        # Not ready before the child's handler is: a SIGTERM earlier would
        # end it before it could note anything.
        os.read(ready_read, 1)
        os.close(ready_read)
        start["child_pid"] = child.pid
    if cfg.get("daemon"):
        daemon = subprocess.Popen(["setsid", "/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"],
                                  stdin=subprocess.DEVNULL)
        start["daemon_pid"] = daemon.pid
        if LOG_DIR:
            with log_lock, open(os.path.join(LOG_DIR, "daemons.log"), "a", encoding="ascii") as f:
                f.write(f"{daemon.pid}\n")
    if LOG_DIR:
        with open(os.path.join(LOG_DIR, "start.json"), "w", encoding="utf-8") as f:
            json.dump(start, f)
    if "exit_at_start" in cfg:
        log_start({"number": START_NUMBER, "pid": os.getpid(), "pgid": os.getpgid(0), "port": None,
                   "at": time.monotonic()})
        os._exit(int(cfg["exit_at_start"]))

    for stream, text in cfg.get("print", []):
        target = sys.stdout if stream == "stdout" else sys.stderr
        target.buffer.write(text.encode("latin-1"))
        target.flush()
    for stream, text, count in cfg.get("print_repeated", []):
        target = sys.stdout if stream == "stdout" else sys.stderr
        target.buffer.write(text.encode("latin-1") * int(count))
        target.flush()
    if "exit_after_print" in cfg:
        log_start({"number": START_NUMBER, "pid": os.getpid(), "pgid": os.getpgid(0), "port": None,
                   "at": time.monotonic()})
        os._exit(int(cfg["exit_after_print"]))
    if "flood" in cfg:
        for stream, fd in (("stdout", 1), ("stderr", 2)):
            threading.Thread(target=flood, args=(stream, fd, cfg["flood"]), daemon=True).start()

    data_dir = os.environ.get("NIMBEL_DATA_DIR")
    if data_dir:
        runtime = os.path.join(data_dir, "storage", "runtime")
        os.makedirs(runtime, exist_ok=True)
        with open(os.path.join(runtime, "server.pid"), "w", encoding="ascii") as f:
            f.write(f"{os.getpid()}\n")

    mode = cfg.get("port_mode", "normal")
    kind = cfg.get("listen_kind", "normal")
    if kind == "ipv6":
        Server.address_family = socket.AF_INET6
        server = Server(("::1", 0), Handler, bind_and_activate=False)
    else:
        server = Server(("127.0.0.1", 0), Handler, bind_and_activate=False)
    if kind == "twin":
        server.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    server.server_bind()
    port = server.server_address[1]
    if kind in ("twin", "setsid"):
        if kind == "twin":
            other = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            other.bind(("127.0.0.1", port))
            other.listen(16)
        else:
            server.server_activate()
            other = server.socket
        holder = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--hold-socket", kind,
                                   str(other.fileno())], pass_fds=[other.fileno()], stdin=subprocess.DEVNULL)
        if kind == "twin":
            other.close()
        # The port is named only once the holder is out of the server's
        # group: until then a check would see its socket in the group and
        # rightly take it.
        while os.getpgid(holder.pid) == os.getpgid(0):
            time.sleep(0.01)
        start["twin_pid"] = holder.pid
        if LOG_DIR:
            with open(os.path.join(LOG_DIR, "start.json"), "w", encoding="utf-8") as f:
                json.dump(start, f)
        if kind == "setsid":
            # The port is named once the socket is the holder's alone.
            server.socket.close()
            log_start({"number": START_NUMBER, "pid": os.getpid(), "pgid": os.getpgid(0), "port": port,
                       "at": time.monotonic()})
            with open(port_file, "w", encoding="utf-8") as f:
                f.write(f"{port}\n")
            while True:
                time.sleep(60)
    LISTEN_PORT = port
    log_start({"number": START_NUMBER, "pid": os.getpid(), "pgid": os.getpgid(0), "port": port,
               "at": time.monotonic()})

    def write_port(text):
        if port_file:
            with open(port_file, "w", encoding="utf-8") as f:
                f.write(text)
            log_timing("port-written")

    if mode == "backlog":
        server.socket.listen(1)
        fillers = []
        for _ in range(8):
            client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            client.setblocking(False)
            try:
                client.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            fillers.append(client)
        write_port(f"{port}\n")
        print(f"fixture listening on {port}, never accepting", flush=True)
        while True:
            time.sleep(60)
    if mode == "late":
        write_port(f"{port}\n")
        time.sleep(float(cfg.get("listen_delay", 1.0)))
    server.server_activate()
    if mode == "normal":
        write_port(f"{port}\n")
    elif mode == "text":
        write_port(cfg.get("port_text", ""))
    elif mode == "link" and port_file:
        os.symlink(cfg["port_link"], port_file)
    print(f"fixture listening on {port}", flush=True)
    if "exit_after_ready" in cfg:
        threading.Timer(float(cfg["exit_after_ready"]), lambda: os._exit(0)).start()

    def close_when_asked():
        while not config().get("close_listener"):
            time.sleep(0.1)
        server.shutdown()

    threading.Thread(target=close_when_asked, daemon=True).start()
    server.serve_forever()
    server.socket.close()
    if LOG_DIR:
        with open(os.path.join(LOG_DIR, "listener-closed"), "w", encoding="ascii") as f:
            f.write(f"{port}\n")
    while True:
        time.sleep(60)


if __name__ == "__main__":
    main()
