#!/usr/bin/python3
"""Measures the shell against the least WebKitGTK program, side by side in
one run, and prints a table of figures with the machine they came from.

  bench/run.py --build-dir DIR [--quick] [--launches N] [--idle SECONDS]
               [--ignore-runs N] [--second-launches N] [--demo-quits N]
               [--launches-only | --demo-quits-only] [--json FILE]

DIR is a build tree that holds nimbel-desktop and bench/least_webview
(scripts/bench.sh builds one in build-bench). Everything runs on a private
Xvfb display and session bus; the shell runs from a staged prefix whose local
server is the integration tests' fixture server, and the least program loads
the same fixture page from a fixture server started here.

Figures (medians over the launches, with their spread):
- first request: from the moment the shell's server wrote its port file
  until that server sees GET /, and from the shell's launch, against the
  least program's launch until its server sees GET /; the least program runs
  both with its web process in WebKit's sandbox (as the shell's runs where
  bubblewrap works) and without it, and gets a fresh server for every
  launch, started before it, as the shell's is;
- second launch: a start of the shell while one runs on the same data
  directory, from its exec until it has handed over and exited, against a
  bare `gdbus call` of the running shell's Activate, exec to exit, taken in
  turns;
- first load: launch until the page's load event has posted back to its
  server; for the shell minus its server's own start (process start until the
  port file is written), which the shell waits for by design;
- resident memory: VmRSS of the program's own process once the first load has
  settled, and the same with WebKit's helper processes; and where the own
  processes differ, mapping by mapping (Rss from /proc/<pid>/smaps, grouped by
  the mapped file, anonymous memory by its kind), after the first load and
  again after the idle window;
- CPU over an idle window of the shell's 20 s polling (5 minutes, 60 s with
  --quick), both programs running at once;
- quit: SIGTERM (the shell's quit path) until the process has ended and its
  server's process group is gone, with a cooperative server and with one that
  ignores SIGTERM; and with the demo server (demo/, the system's php) while
  its background check is under way against local HTTPS servers (some that
  answer, some that accept and never answer);
- the size of nimbel-desktop once stripped.
"""

import argparse
import json
import os
import platform
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

# The page posts back from its load event, so that its server sees when the
# first load has finished, whichever program shows it.
PAGE = ("<!doctype html><html><head><meta charset=utf-8><title>Bench</title></head>"
        "<body><h1>bench</h1><p>first load</p>"
        "<script>addEventListener('load', function () {"
        " fetch('/loaded', {method: 'POST', body: 'load'}); });</script>"
        "</body></html>")
LOADED = "POST /loaded"
POLL = "GET /api/tray-status"
PAGE_GET = "GET /"
CLK_TCK = os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------- /proc

def parse_stat(text):
    """The fields of a /proc/<pid>/stat line after the command name, which
    may itself hold blanks and parentheses. Index 0 is the state."""
    return text.rsplit(")", 1)[1].split()


def read_stat(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return parse_stat(f.read())
    except OSError:
        return None


def cpu_ticks(fields):
    """utime + stime + cutime + cstime (fields 14-17 of stat)."""
    return sum(int(x) for x in fields[11:15])


def own_cpu_ticks(pid):
    fields = read_stat(pid)
    return None if fields is None else int(fields[11]) + int(fields[12])


def vm_rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def mapping_name(path):
    """The group a mapping of /proc/<pid>/smaps counts in: the mapped file's
    name, or the kind of anonymous memory."""
    if not path:
        return "[anonymous]"
    if path.startswith("["):
        return "[anonymous]" if path.startswith("[anon:") else path
    name = os.path.basename(path.replace(" (deleted)", ""))
    return name or path


def parse_smaps(text):
    """Rss in KiB per mapping group of a /proc/<pid>/smaps text."""
    groups = {}
    name = None
    for line in text.splitlines():
        fields = line.split(None, 5)
        if fields and "-" in fields[0] and len(fields) >= 5 and not fields[0].endswith(":"):
            name = mapping_name(fields[5].strip() if len(fields) > 5 else "")
        elif fields and fields[0] == "Rss:" and name is not None:
            groups[name] = groups.get(name, 0) + int(fields[1])
    return groups


def smaps_rss(pid):
    try:
        with open(f"/proc/{pid}/smaps", encoding="utf-8", errors="replace") as f:
            return parse_smaps(f.read())
    except OSError:
        return {}


def mapping_differences(shell, least, count=12):
    """(name, shell KiB, least KiB) of the `count` groups that differ most,
    then the rest together."""
    names = set(shell) | set(least)
    rows = sorted(((n, shell.get(n, 0), least.get(n, 0)) for n in names), key=lambda r: -abs(r[1] - r[2]))
    top = [r for r in rows[:count] if r[1] != r[2]]
    rest = rows[len(top):]
    if rest:
        top.append((f"{len(rest)} other mappings", sum(r[1] for r in rest), sum(r[2] for r in rest)))
    return top


# What the program is: one executable.
PROGRAM_FILES = ("nimbel-desktop",)


def stripped_size(path):
    """Bytes of `path` once stripped (a stripped copy is measured)."""
    with tempfile.TemporaryDirectory(prefix="nimbel-bench-strip-") as d:
        copy = os.path.join(d, "stripped")
        subprocess.run(["strip", "-o", copy, path], check=True)
        return os.path.getsize(copy)


def process_table():
    """pid -> stat fields of every live (not zombie) process."""
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = read_stat(entry)
            if fields is not None and fields[0] != "Z":
                table[int(entry)] = fields
    return table


def descendants(root, table=None, skip_pgid=None):
    """`root` and every live process below it, leaving out (with everything
    below them) processes of the process group `skip_pgid`."""
    table = process_table() if table is None else table
    children = {}
    for pid, fields in table.items():
        children.setdefault(int(fields[1]), []).append(pid)
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        if pid not in table:
            continue
        if skip_pgid is not None and pid != root and int(table[pid][2]) == skip_pgid:
            continue
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def tree_cpu_ticks(root, skip_pgid=None):
    table = process_table()
    return sum(cpu_ticks(table[pid]) for pid in descendants(root, table, skip_pgid))


def tree_rss_kib(root, skip_pgid=None):
    return sum(vm_rss_kib(pid) or 0 for pid in descendants(root, skip_pgid=skip_pgid))


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem_kib = 0
    with open("/proc/meminfo", encoding="ascii") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem_kib = int(line.split()[1])
    return {"nproc": os.cpu_count(), "cpu": model, "memory_gib": round(mem_kib / 1048576, 1),
            "kernel": platform.release(), "load": os.getloadavg()}


# ---------------------------------------------------------------- timing log

def read_timing(log_dir):
    """(seconds, event) pairs of a fixture server's timing.log."""
    events = []
    try:
        with open(os.path.join(log_dir, "timing.log"), encoding="utf-8") as f:
            for line in f:
                at, _, event = line.rstrip("\n").partition(" ")
                try:
                    events.append((float(at), event))
                except ValueError:
                    pass
    except OSError:
        pass
    return events


def first_event(events, name, after=float("-inf")):
    for at, event in events:
        if event == name and at >= after:
            return at
    return None


def count_events(events, name, start, end):
    return sum(1 for at, event in events if event == name and start <= at <= end)


def signal_and_wait_exit(process, sig, timeout=60):
    """Sends `sig` to the Popen `process` and waits for its end through a
    pidfd, so the end is seen the moment it happens (Popen.wait with a
    time-out polls in growing sleeps, up to 50 ms apart). Returns the moment
    the signal went (time.monotonic), the seconds from it to the end, and the
    exit status."""
    pidfd = os.pidfd_open(process.pid)
    try:
        sent = time.monotonic()
        process.send_signal(sig)
        waiter = select.poll()
        waiter.register(pidfd, select.POLLIN)
        if not waiter.poll(timeout * 1000):
            raise RuntimeError(f"process {process.pid} did not end within {timeout} s of signal {sig}")
        took = time.monotonic() - sent
    finally:
        os.close(pidfd)
    return sent, took, process.wait()


def group_gone(harness, pgid):
    """No live process left in group `pgid`. The cheap test first: kill(2)
    finds no member at all; else the /proc scan, which takes milliseconds
    but tells zombies (gone, not reaped yet) from live members."""
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        pass
    return not harness.group_members(pgid)


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value is not None and value is not False:
            return value
        if time.monotonic() >= deadline:
            raise RuntimeError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(0.01)


# ---------------------------------------------------------------- programs

def webkit_env(home, display, bus):
    """The environment the harness gives the shell, for the least program."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "xdg-data"),
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "LIBGL_ALWAYS_SOFTWARE": "1",
        "NO_AT_BRIDGE": "1",
        "GDK_BACKEND": "x11",
        "LANG": "C.UTF-8",
        "DISPLAY": display.name,
        "DBUS_SESSION_BUS_ADDRESS": bus.address,
    }
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
    return env


class BaselineServer:
    """The fixture server run by the driver, serving the page to the least
    program; it records its own start like the shell's server does."""

    def __init__(self, harness):
        self.harness = harness
        self.root = tempfile.mkdtemp(prefix="nimbel-bench-server-")
        self.log_dir = os.path.join(self.root, "log")
        os.makedirs(self.log_dir)
        config = os.path.join(self.root, "fixture.json")
        with open(config, "w", encoding="utf-8") as f:
            json.dump({"timing_log": True, "page": PAGE}, f)
        port_file = os.path.join(self.root, "server.port")
        env = dict(os.environ, NIMBEL_FIXTURE=config, NIMBEL_FIXTURE_LOG=self.log_dir)
        launched = time.monotonic()
        self.process = subprocess.Popen([harness.FIXTURE_SERVER, "artisan", "app:serve-local-api", "--port-file",
                                         port_file], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        written = wait_for(lambda: first_event(read_timing(self.log_dir), "port-written"), 60,
                           "the baseline server's port")
        started = first_event(read_timing(self.log_dir), "process-start")
        self.launch_to_port = written - launched
        self.start_to_port = written - started
        with open(port_file, encoding="utf-8") as f:
            self.url = f"http://127.0.0.1:{int(f.read().strip())}/"

    def events(self):
        return read_timing(self.log_dir)

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


class LeastProgram:
    """One run of bench/least_webview --stay on the baseline server's page."""

    def __init__(self, build_dir, server, display, bus, sandbox=False):
        self.home = tempfile.mkdtemp(prefix="nimbel-bench-least-")
        self.server = server
        self.output = os.path.join(self.home, "stdout")
        program = os.path.join(build_dir, "bench", "least_webview")
        args = [program, "--stay"] + (["--sandbox"] if sandbox else []) + [server.url]
        with open(self.output, "wb") as out:
            self.launched = time.monotonic()
            self.process = subprocess.Popen(args,
                                            env=webkit_env(self.home, display, bus), cwd=self.home,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)

    @property
    def pid(self):
        return self.process.pid

    def _finished_stamp(self):
        with open(self.output, encoding="utf-8", errors="replace") as f:
            for line in f:
                word, _, value = line.strip().partition(" ")
                if word == "load-finished":
                    return int(value) / 1e6
                if word == "load-failed":
                    raise RuntimeError("least_webview: " + line.strip())
        if self.process.poll() is not None:
            raise RuntimeError(f"least_webview exited with {self.process.returncode}")
        return None

    def wait_loaded(self, timeout=120):
        """Seconds from launch to load-finished, to the page's post-back and
        to its server seeing GET /."""
        finished = wait_for(self._finished_stamp, timeout, "least_webview's load-finished")
        posted = wait_for(lambda: first_event(self.server.events(), LOADED, after=self.launched), timeout,
                          "the least program's page to post back")
        got = first_event(self.server.events(), PAGE_GET, after=self.launched)
        return finished - self.launched, posted - self.launched, got - self.launched

    def quit(self):
        """SIGTERM until exit, in seconds."""
        _, took, code = signal_and_wait_exit(self.process, signal.SIGTERM)
        if code != 0:
            raise RuntimeError(f"least_webview exited with {code} on SIGTERM")
        return took

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.server.harness.remove_private_tree(self.home)


class ShellRun:
    """One run of the shell from a staged prefix with the fixture server."""

    def __init__(self, harness, display, bus, ignore_sigterm=False):
        self.harness = harness
        fixture = {"timing_log": True, "page": PAGE}
        if ignore_sigterm:
            fixture["ignore_sigterm"] = True
        self.prefix = harness.Prefix(fixture)
        self.launched = time.monotonic()
        self.shell = harness.Shell(self.prefix, display, bus)

    @property
    def pid(self):
        return self.shell.pid

    def events(self):
        return read_timing(self.prefix.log_dir)

    def _check_alive(self):
        if self.shell.process.poll() is not None:
            raise RuntimeError(f"the shell exited with {self.shell.process.returncode}:\n{self.shell.stderr()}")

    def wait_loaded(self, timeout=120):
        """(launch to page post-back, server's own start, launch to GET /,
        launch to the server's process start, port written to GET /)."""
        def loaded():
            self._check_alive()
            return first_event(self.events(), LOADED)
        posted = wait_for(loaded, timeout, "the shell's page to post back")
        events = self.events()
        started, written, got = (first_event(events, e) for e in ("process-start", "port-written", PAGE_GET))
        return posted - self.launched, written - started, got - self.launched, started - self.launched, got - written

    def wait_first_poll(self, timeout=60):
        return wait_for(lambda: first_event(self.events(), POLL), timeout, "the shell's first status poll")

    def server_pgid(self):
        return self.prefix.server_start()["pgid"]

    def quit(self):
        """SIGTERM (the quit path) until the shell has exited and its server's
        process group is gone, in seconds."""
        pgid = self.server_pgid()
        sent, _, code = signal_and_wait_exit(self.shell.process, signal.SIGTERM)
        deadline = time.monotonic() + 30
        while not group_gone(self.harness, pgid):
            if time.monotonic() >= deadline:
                raise RuntimeError("the server's process group outlived the shell by 30 s")
            time.sleep(0.001)
        took = time.monotonic() - sent
        if code != 0:
            raise RuntimeError(f"the shell exited with {code} on quit:\n{self.shell.stderr()}")
        return took

    def close(self):
        self.shell.stop()
        self.prefix.cleanup()


class DemoShellRun(ShellRun):
    """One run of the shell from a staged prefix whose server is the demo
    (demo/ run by the system's php, as the package installs it)."""

    def __init__(self, harness, display, bus, env):
        self.harness = harness
        self.prefix = harness.Prefix()
        app = self.prefix.app_dir
        shutil.rmtree(app)
        shutil.copytree(os.path.join(SOURCE_DIR, "demo"), app, symlinks=True,
                        ignore=shutil.ignore_patterns("php"))
        os.makedirs(os.path.join(app, "php"))
        os.symlink("/usr/bin/php", os.path.join(app, "php", "php"))
        self.launched = time.monotonic()
        self.shell = harness.Shell(self.prefix, display, bus, extra_env=env)

    def base(self, timeout=120):
        def port():
            self._check_alive()
            try:
                with open(self.prefix.port_file, encoding="ascii") as f:
                    text = f.read()
            except OSError:
                return None
            return int(text) if text.endswith("\n") and text.strip().isdigit() else None
        return f"http://127.0.0.1:{wait_for(port, timeout, 'the demo server port')}"

    def add_domains(self, ports):
        import re
        import urllib.parse
        import urllib.request
        base = self.base()
        page = wait_for(lambda: _fetch(base + "/"), 60, "the demo's page").decode("utf-8")
        token = re.search(r'name="csrf_token" value="([^"]+)"', page).group(1)
        for port in ports:
            form = urllib.parse.urlencode({"csrf_token": token, "host": "localhost", "port": str(port)}).encode()
            urllib.request.urlopen(urllib.request.Request(base + "/domains", data=form, headers={"Origin": base}),
                                   timeout=30).read()
        wait_for(lambda: json.loads(_fetch(base + "/api/domains") or b'{"checking": false}')["checking"], 60,
                 "the demo's check to run")

    def server_pgid(self):
        # The server is its process group's leader.
        with open(self.prefix.pid_file, encoding="ascii") as f:
            return int(f.read())


def _fetch(url):
    import urllib.error
    import urllib.request
    try:
        with urllib.request.urlopen(url, timeout=30) as response:
            return response.read()
    except (urllib.error.URLError, OSError):
        return None


# ---------------------------------------------------------------- phases

def settle(seconds):
    time.sleep(seconds)


def least_launch(harness, build_dir, display, bus, figures, sandbox):
    """One launch of the least program on a fresh server, into `figures`."""
    server = BaselineServer(harness)
    program = None
    try:
        figures["server_start"].append(server.start_to_port)
        program = LeastProgram(build_dir, server, display, bus, sandbox=sandbox)
        finished, posted, got = program.wait_loaded()
        settle(1.0)
        figures["first_load"].append(posted)
        figures["load_finished"].append(finished)
        figures["launch_to_get"].append(got)
        figures["quit"].append(program.quit())
    finally:
        if program is not None:
            program.close()
        server.close()


def sandbox_works_here():
    """Whether bubblewrap can make the namespaces WebKit's sandbox needs."""
    try:
        return subprocess.run(["bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "true"],
                              capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def launches(harness, build_dir, display, bus, count, log, sandbox=True):
    """Alternating launches of the shell and the least program, unsandboxed
    and sandboxed; each is quit once loaded. The least program gets a fresh
    server each time, as the shell does."""
    shell = {"first_load": [], "server_start": [], "first_get": [], "to_spawn": [], "port_to_get": [],
             "launch_to_get": [], "quit": []}
    least = {"first_load": [], "load_finished": [], "launch_to_get": [], "quit": [], "server_start": []}
    # Where the sandbox cannot run, the shell runs its web process without
    # it, and the unsandboxed least program is the like-for-like floor.
    least_sandboxed = {key: [] for key in least} if sandbox else least
    for i in range(count):
        run = ShellRun(harness, display, bus)
        try:
            posted, server_start, first_get, to_spawn, port_to_get = run.wait_loaded()
            run.wait_first_poll()
            settle(1.0)
            shell["first_load"].append(posted - server_start)
            shell["server_start"].append(server_start)
            shell["first_get"].append(first_get - server_start)
            shell["to_spawn"].append(to_spawn)
            shell["port_to_get"].append(port_to_get)
            shell["launch_to_get"].append(first_get)
            shell["quit"].append(run.quit())
        finally:
            run.close()
        least_launch(harness, build_dir, display, bus, least, sandbox=False)
        if sandbox:
            least_launch(harness, build_dir, display, bus, least_sandboxed, sandbox=True)
        log(f"launch {i + 1}/{count}: shell launch → GET / {shell['launch_to_get'][-1] * 1000:.0f} ms "
            f"(port written → GET / {shell['port_to_get'][-1] * 1000:.0f} ms), least launch → GET / "
            f"{least['launch_to_get'][-1] * 1000:.0f} ms, sandboxed {least_sandboxed['launch_to_get'][-1] * 1000:.0f} ms")
    return shell, least, least_sandboxed


def timed_run(args, env, cwd):
    """Seconds from just before the exec of `args` until the process has
    ended (seen through a pidfd), and its exit status."""
    started = time.monotonic()
    process = subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    pidfd = os.pidfd_open(process.pid)
    try:
        waiter = select.poll()
        waiter.register(pidfd, select.POLLIN)
        if not waiter.poll(60 * 1000):
            process.kill()
            raise RuntimeError(f"{args[0]} did not end within 60 s")
        took = time.monotonic() - started
    finally:
        os.close(pidfd)
    return took, process.wait()


def owned_application_name(env, identifier):
    """The running shell's bus name: the one on the bus that starts with its
    identifier."""
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"],
                         env=env, capture_output=True, text=True, timeout=60, check=True).stdout
    names = [n for n in (part.strip(" '[]()\n") for part in out.split(",")) if n.startswith(identifier)]
    return names[0] if names else None


def object_path_for(bus_name):
    return "/" + bus_name.replace(".", "/").replace("-", "_")


def second_launches(harness, build_dir, display, bus, count, log):
    """While one shell runs: starts of a second shell on its data directory,
    which hand over to it and exit, in turns with bare `gdbus call`s of its
    Activate and with the least program started with no arguments, which
    loads GTK and WebKit, prints its usage and exits: what loading them
    alone costs."""
    run = ShellRun(harness, display, bus)
    second, gdbus, loading = [], [], []
    least = os.path.join(build_dir, "bench", "least_webview")
    try:
        run.wait_loaded()
        run.wait_first_poll()
        env = run.shell.env
        name = wait_for(lambda: owned_application_name(env, harness.IDENTIFIER), 60, "the shell's bus name")
        # Every name of the shell's (the default one, its data directory's
        # own) is served at the application's one object path.
        call = ["gdbus", "call", "--session", "--dest", name, "--object-path", object_path_for(harness.IDENTIFIER),
                "--method", "org.freedesktop.Application.Activate", "{}"]
        settle(1.0)
        for i in range(count):
            took, code = timed_run([run.prefix.bin], env, run.prefix.root)
            if code != 0:
                raise RuntimeError(f"a second launch exited with {code}")
            second.append(took)
            took, code = timed_run(call, env, run.prefix.root)
            if code != 0:
                raise RuntimeError(f"gdbus call exited with {code}")
            gdbus.append(took)
            took, code = timed_run([least], env, run.prefix.root)
            if code != 2:
                raise RuntimeError(f"least_webview without arguments exited with {code}")
            loading.append(took)
        if run.shell.process.poll() is not None:
            raise RuntimeError("the running shell ended during the second launches")
        log(f"second launch: {median(second) * 1000:.1f} ms, gdbus call {median(gdbus) * 1000:.1f} ms, "
            f"GTK and WebKit loaded {median(loading) * 1000:.1f} ms (medians of {count})")
    finally:
        run.close()
    return {"second_launch": second, "gdbus_call": gdbus, "toolkit_loading": loading}


def memory_and_idle(harness, build_dir, display, least_display, bus, idle_seconds, log):
    """Both programs at once: memory once the first load has settled, then
    CPU over the idle window. Each shows its window on a display of its own:
    on one display the later window would cover the other, and WebKit lets
    go of a covered view's picture, which would count as a difference."""
    run = ShellRun(harness, display, bus)
    server = BaselineServer(harness)
    program = LeastProgram(build_dir, server, least_display, bus)
    try:
        run.wait_loaded()
        run.wait_first_poll()
        program.wait_loaded()
        settle(5.0)
        pgid = run.server_pgid()
        figures = {
            "shell_rss": vm_rss_kib(run.pid), "least_rss": vm_rss_kib(program.pid),
            "shell_tree_rss": tree_rss_kib(run.pid, skip_pgid=pgid), "least_tree_rss": tree_rss_kib(program.pid),
            "server_rss": sum(vm_rss_kib(p) or 0 for p in harness.group_members(pgid)),
            "shell_smaps": smaps_rss(run.pid), "least_smaps": smaps_rss(program.pid),
        }
        log(f"memory: shell {figures['shell_rss'] / 1024:.1f} MiB, least {figures['least_rss'] / 1024:.1f} MiB; "
            f"idle for {idle_seconds:.0f} s")
        start = time.monotonic()
        own0 = (own_cpu_ticks(run.pid), own_cpu_ticks(program.pid))
        tree0 = (tree_cpu_ticks(run.pid, skip_pgid=pgid), tree_cpu_ticks(program.pid))
        server0 = sum(cpu_ticks(read_stat(p) or ["0"] * 20) for p in harness.group_members(pgid))
        time.sleep(idle_seconds)
        own1 = (own_cpu_ticks(run.pid), own_cpu_ticks(program.pid))
        tree1 = (tree_cpu_ticks(run.pid, skip_pgid=pgid), tree_cpu_ticks(program.pid))
        server1 = sum(cpu_ticks(read_stat(p) or ["0"] * 20) for p in harness.group_members(pgid))
        end = time.monotonic()
        if None in own1:
            raise RuntimeError("a program ended during the idle window")
        figures.update({
            "window": end - start,
            "shell_cpu": (own1[0] - own0[0]) / CLK_TCK, "least_cpu": (own1[1] - own0[1]) / CLK_TCK,
            "shell_tree_cpu": (tree1[0] - tree0[0]) / CLK_TCK, "least_tree_cpu": (tree1[1] - tree0[1]) / CLK_TCK,
            "server_cpu": (server1 - server0) / CLK_TCK,
            "polls": count_events(run.events(), POLL, start, end),
            "shell_rss_after": vm_rss_kib(run.pid), "least_rss_after": vm_rss_kib(program.pid),
            "shell_smaps_after": smaps_rss(run.pid), "least_smaps_after": smaps_rss(program.pid),
        })
        return figures
    finally:
        program.close()
        server.close()
        run.close()


def ignoring_quits(harness, display, bus, count, log):
    took = []
    for i in range(count):
        run = ShellRun(harness, display, bus, ignore_sigterm=True)
        try:
            run.wait_loaded()
            run.wait_first_poll()
            settle(1.0)
            took.append(run.quit())
        finally:
            run.close()
        log(f"quit with a server ignoring SIGTERM {i + 1}/{count}: {took[-1] * 1000:.0f} ms")
    return took


def demo_quits(harness, display, bus, count, log):
    """Quits of the shell on the demo server while its check is under way
    against local HTTPS servers: three that complete their handshakes and
    three that accept and never answer (each holds the check up to 5 s)."""
    sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "demo"))
    from demo_fixtures import TestCertificates, TlsServer, days
    certs = TestCertificates()
    now = certs.now()
    leaf = certs.leaf("bench", "localhost", "DNS:localhost", now - days(1), now + days(90))
    servers = [TlsServer(*leaf) for _ in range(3)] + [TlsServer(silent=True) for _ in range(3)]
    took = []
    try:
        for i in range(count):
            run = DemoShellRun(harness, display, bus, {"NIMBEL_DEMO_CAFILE": certs.ca_cert})
            try:
                run.add_domains([s.port for s in servers])
                # Well into the check: past the answering servers, at a silent one.
                settle(0.5)
                took.append(run.quit())
            finally:
                run.close()
            log(f"quit on the demo server during a check {i + 1}/{count}: {took[-1] * 1000:.0f} ms")
    finally:
        for server in servers:
            server.stop()
        certs.cleanup()
    return took


# ---------------------------------------------------------------- report

def median(values):
    return statistics.median(values)


def spread(values, scale, unit):
    if len(values) < 2:
        return ""
    return f" ({min(values) * scale:.0f}–{max(values) * scale:.0f} {unit})"


def versus(shell, base, unit, digits=0, ratio=True):
    diff = shell - base
    text = f"{diff:+.{digits}f} {unit}"
    if ratio and base > 0:
        text = f"×{shell / base:.2f}, " + text
    return text


def table(rows):
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(rows[0]))]
    lines = []
    for n, r in enumerate(rows):
        lines.append("| " + " | ".join(str(c).ljust(widths[i]) for i, c in enumerate(r)) + " |")
        if n == 0:
            lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def ratio_text(shell, base, unit, digits=0):
    """The ratio first, then the difference: "×0.45 (−210 ms)"."""
    ratio = f"×{shell / base:.2f}" if base > 0 else "×?"
    return f"{ratio} ({shell - base:+.{digits}f} {unit})"


def demo_quit_row(demo, baseline_ms=None, baseline_text=""):
    ms = 1000.0
    dq = median(demo)
    return (f"quit → exit and server group gone, the demo server during a check against local HTTPS servers "
            f"(median of {len(demo)})", f"{dq * ms:.0f} ms{spread(demo, ms, 'ms')}", baseline_text,
            versus(dq * ms, baseline_ms, "ms", ratio=False) if baseline_ms is not None else "")


def report(m, shell, least, least_sandboxed, second, mem, ignoring, launch_count, idle_seconds, binary_size,
           sandbox=True, demo=None):
    ms = 1000.0
    pg = median(shell["port_to_get"])
    lg, lsg = median(least["launch_to_get"]), median(least_sandboxed["launch_to_get"])
    sg_raw = median(shell["launch_to_get"])
    sl, ll = median(shell["first_load"]), median(least["first_load"])
    sg = median(shell["first_get"])
    sq, lq = median(shell["quit"]), median(least["quit"])
    iq = median(ignoring) if ignoring else None
    mib = 1024.0
    rows = [("figure", "shell", "baseline", "shell vs baseline")]
    rows.append((f"first request: shell's server wrote its port file → it sees GET / (median of {launch_count})",
                 f"{pg * ms:.0f} ms{spread(shell['port_to_get'], ms, 'ms')}",
                 f"{lsg * ms:.0f} ms{spread(least_sandboxed['launch_to_get'], ms, 'ms')} least_webview, sandboxed, "
                 "launch → GET /",
                 ratio_text(pg * ms, lsg * ms, "ms")))
    rows.append(("· against least_webview unsandboxed", "",
                 f"{lg * ms:.0f} ms{spread(least['launch_to_get'], ms, 'ms')} least_webview launch → GET /",
                 ratio_text(pg * ms, lg * ms, "ms")))
    rows.append(("· first request from launch: shell launch → its server sees GET / (server start included)",
                 f"{sg_raw * ms:.0f} ms{spread(shell['launch_to_get'], ms, 'ms')}",
                 f"{lsg * ms:.0f} ms least_webview, sandboxed, launch → GET / (server already up)",
                 ratio_text(sg_raw * ms, lsg * ms, "ms")))
    rows.append(("·· against least_webview unsandboxed", "",
                 f"{lg * ms:.0f} ms least_webview launch → GET / (server already up)",
                 ratio_text(sg_raw * ms, lg * ms, "ms")))
    if second:
        s2, gd = median(second["second_launch"]), median(second["gdbus_call"])
        count = len(second["second_launch"])
        rows.append((f"second launch: exec → handed over to the running shell and exited (median of {count})",
                     f"{s2 * ms:.1f} ms{spread(second['second_launch'], ms, 'ms')}",
                     f"{gd * ms:.1f} ms{spread(second['gdbus_call'], ms, 'ms')} gdbus call of its Activate, "
                     "exec → exit", ratio_text(s2 * ms, gd * ms, "ms", 1)))
        ld = median(second["toolkit_loading"])
        rows.append(("· GTK and WebKit loaded alone: least_webview without arguments, exec → usage and exit", "",
                     f"{ld * ms:.1f} ms{spread(second['toolkit_loading'], ms, 'ms')}",
                     ratio_text(s2 * ms, ld * ms, "ms", 1)))
    rows.append((f"first load: launch → page load event, minus server start (median of {launch_count})",
                 f"{sl * ms:.0f} ms{spread(shell['first_load'], ms, 'ms')}",
                 f"{ll * ms:.0f} ms{spread(least['first_load'], ms, 'ms')} least_webview",
                 versus(sl * ms, ll * ms, "ms")))
    rows.append(("· against least_webview sandboxed", "",
                 f"{median(least_sandboxed['first_load']) * ms:.0f} ms least_webview, sandboxed",
                 versus(sl * ms, median(least_sandboxed["first_load"]) * ms, "ms")))
    rows.append(("· launch → server sees GET /, minus server start", f"{sg * ms:.0f} ms", "", ""))
    rows.append(("·· of which launch → server process started", f"{median(shell['to_spawn']) * ms:.0f} ms", "", ""))
    rows.append(("·· of which port file written → GET / (readiness wait, window)",
                 f"{median(shell['port_to_get']) * ms:.0f} ms", "", ""))
    rows.append(("· server's own start, process → port file (subtracted)",
                 f"{median(shell['server_start']) * ms:.0f} ms{spread(shell['server_start'], ms, 'ms')}",
                 f"{median(least['server_start']) * ms:.0f} ms (least_webview's server)", ""))
    rows.append(("· least_webview launch → its load-finished", "",
                 f"{median(least['load_finished']) * ms:.0f} ms, sandboxed "
                 f"{median(least_sandboxed['load_finished']) * ms:.0f} ms", ""))
    if mem is not None:
        rows.extend(memory_rows(mem))
    rows.append(("binary, nimbel-desktop stripped: the one program",
                 f"{binary_size / 1e6:.2f} MB", "", ""))
    rows.append((f"quit → exit and server group gone, cooperative server (median of {launch_count})",
                 f"{sq * ms:.0f} ms{spread(shell['quit'], ms, 'ms')}",
                 f"{lq * ms:.0f} ms least_webview on SIGTERM", versus(sq * ms, lq * ms, "ms", ratio=False)))
    if iq is not None:
        rows.append((f"quit → exit and server group gone, server ignores SIGTERM (median of {len(ignoring)})",
                     f"{iq * ms:.0f} ms{spread(ignoring, ms, 'ms')}",
                     f"{sq * ms:.0f} ms shell, cooperative server", versus(iq * ms, sq * ms, "ms", ratio=False)))
    if demo:
        rows.append(demo_quit_row(demo, sq * ms, f"{sq * ms:.0f} ms shell, cooperative fixture server"))
    load = " ".join(f"{x:.2f}" for x in m["load"])
    idle = f"idle window {idle_seconds:.0f} s" if mem is not None else "no idle window"
    header = (f"Machine: {m['nproc']} CPUs, {m['cpu']}, {m['memory_gib']} GiB memory, Linux {m['kernel']}, "
              f"load average {load} at start; Xvfb, software rendering.\n"
              f"Run: {launch_count} launches of each program, {idle}." +
              ("" if sandbox else "\nbubblewrap cannot run here: the shell runs its web process unsandboxed, and the "
               "sandboxed floor is the unsandboxed one."))
    def mapping_table(when, shell_smaps, least_smaps):
        mapping_rows = [(f"mapping (Rss {when}, own process)", "shell", "least_webview", "difference")]
        for name, s_kib, l_kib in mapping_differences(shell_smaps, least_smaps):
            mapping_rows.append((name, f"{s_kib / mib:.1f} MiB", f"{l_kib / mib:.1f} MiB",
                                 f"{(s_kib - l_kib) / mib:+.1f} MiB"))
        return table(mapping_rows)

    if mem is None:
        return header + "\n\n" + table(rows)
    return (header + "\n\n" + table(rows) + "\n\nWhere the own processes' memory differs, by mapping:\n\n" +
            mapping_table("after first load", mem["shell_smaps"], mem["least_smaps"]) + "\n\n" +
            mapping_table("after the idle window", mem["shell_smaps_after"], mem["least_smaps_after"]))


def memory_rows(mem):
    mib = 1024.0
    rows = []
    rows.append(("resident memory, own process (VmRSS after first load)", f"{mem['shell_rss'] / mib:.1f} MiB",
                 f"{mem['least_rss'] / mib:.1f} MiB", versus(mem["shell_rss"] / mib, mem["least_rss"] / mib, "MiB", 1)))
    rows.append(("· with WebKit's helper processes (server not counted)", f"{mem['shell_tree_rss'] / mib:.1f} MiB",
                 f"{mem['least_tree_rss'] / mib:.1f} MiB",
                 versus(mem["shell_tree_rss"] / mib, mem["least_tree_rss"] / mib, "MiB", 1)))
    rows.append(("· own process after the idle window", f"{mem['shell_rss_after'] / mib:.1f} MiB",
                 f"{mem['least_rss_after'] / mib:.1f} MiB",
                 versus(mem["shell_rss_after"] / mib, mem["least_rss_after"] / mib, "MiB", 1)))
    window = mem["window"]
    rows.append((f"CPU, own process, over {window:.0f} s idle ({mem['polls']} polls)",
                 f"{mem['shell_cpu']:.2f} s ({mem['shell_cpu'] / window * 100:.3f} % of a core)",
                 f"{mem['least_cpu']:.2f} s ({mem['least_cpu'] / window * 100:.3f} %)",
                 versus(mem["shell_cpu"], mem["least_cpu"], "s", 2, ratio=False)))
    rows.append(("· with WebKit's helper processes (server not counted)", f"{mem['shell_tree_cpu']:.2f} s",
                 f"{mem['least_tree_cpu']:.2f} s",
                 versus(mem["shell_tree_cpu"], mem["least_tree_cpu"], "s", 2, ratio=False)))
    rows.append(("· the shell's server (fixture) over the window", f"{mem['server_cpu']:.2f} s", "", ""))
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build-bench"))
    parser.add_argument("--quick", action="store_true", help="3 launches, 60 s idle window, 2 ignoring quits")
    parser.add_argument("--launches", type=int)
    parser.add_argument("--idle", type=float, help="idle window in seconds")
    parser.add_argument("--ignore-runs", type=int)
    parser.add_argument("--second-launches", type=int, help="second launches (and gdbus calls) to take")
    parser.add_argument("--demo-quits", type=int, help="quits on the demo server during a check to take")
    parser.add_argument("--launches-only", action="store_true",
                        help="only the launches and second launches: no memory, idle or quit phases")
    parser.add_argument("--demo-quits-only", action="store_true",
                        help="only the quits on the demo server")
    parser.add_argument("--json", help="also write the raw figures to this file")
    args = parser.parse_args(argv)
    launch_count = args.launches or (3 if args.quick else 5)
    idle_seconds = args.idle if args.idle is not None else (60.0 if args.quick else 300.0)
    ignore_runs = args.ignore_runs if args.ignore_runs is not None else (2 if args.quick else 3)
    second_count = args.second_launches if args.second_launches is not None else (5 if args.quick else 10)
    demo_count = args.demo_quits if args.demo_quits is not None else (3 if args.quick else 5)

    build_dir = os.path.realpath(args.build_dir)
    for needed in ("nimbel-desktop", os.path.join("bench", "least_webview")):
        if not os.access(os.path.join(build_dir, needed), os.X_OK):
            parser.error(f"{os.path.join(build_dir, needed)} is missing; build it first (scripts/bench.sh)")
    os.environ["NIMBEL_BINARY_DIR"] = build_dir
    os.environ["NIMBEL_SOURCE_DIR"] = SOURCE_DIR
    sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "integration"))
    import harness

    def log(text):
        print("bench: " + text, file=sys.stderr, flush=True)

    m = machine()
    if args.demo_quits_only:
        with harness.Display() as display, harness.SessionBus() as bus:
            demo = demo_quits(harness, display, bus, demo_count, log)
        load = " ".join(f"{x:.2f}" for x in m["load"])
        print(f"Machine: {m['nproc']} CPUs, {m['cpu']}, {m['memory_gib']} GiB memory, Linux {m['kernel']}, "
              f"load average {load} at start; Xvfb, software rendering.\n\n" +
              table([("figure", "shell", "baseline", "shell vs baseline"), demo_quit_row(demo)]))
        if args.json:
            with open(args.json, "w", encoding="utf-8") as f:
                json.dump({"machine": m, "demo_quit": demo}, f, indent=1)
        return 0
    demo = None
    with harness.Display() as display, harness.Display() as least_display, harness.SessionBus() as bus:
        sandbox = sandbox_works_here()
        shell, least, least_sandboxed = launches(harness, build_dir, display, bus, launch_count, log, sandbox)
        second = second_launches(harness, build_dir, display, bus, second_count, log) if second_count > 0 else None
        mem, ignoring = None, None
        if not args.launches_only:
            mem = memory_and_idle(harness, build_dir, display, least_display, bus, idle_seconds, log)
            ignoring = ignoring_quits(harness, display, bus, ignore_runs, log)
            if demo_count > 0:
                demo = demo_quits(harness, display, bus, demo_count, log)
    binary_size = sum(stripped_size(os.path.join(build_dir, name)) for name in PROGRAM_FILES)
    print(report(m, shell, least, least_sandboxed, second, mem, ignoring, launch_count, idle_seconds, binary_size,
                 sandbox, demo))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"machine": m, "shell": shell, "least": least, "least_sandboxed": least_sandboxed,
                       "second_launch": second, "memory_and_idle": mem, "ignoring_quit": ignoring,
                       "demo_quit": demo,
                       "binary_size": binary_size}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
