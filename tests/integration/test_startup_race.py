"""Many starts in a row, each with GTK's accessibility bridge on and an
accessibility bus the session can start: a start-up race between the
toolkit's own start and anything else the shell does meanwhile shows as a
start that never comes up."""

import os
import signal
import subprocess
import threading
import unittest

from harness import Shell, SessionBus, Display, Prefix, group_members, wait_until

STARTS = 60
LANES = 3


def polled(prefix):
    return any(line == "GET /api/tray-status" for line in prefix.requests())


def thread_stacks(pid):
    """Every thread's stack of a process that did not come up, for the
    failure message."""
    try:
        return subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                              capture_output=True, text=True, timeout=60).stdout[-6000:]
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"(no stacks: {error})"


class StartupRaceTest(unittest.TestCase):
    def test_every_start_comes_up_and_quits(self):
        failures = []
        lock = threading.Lock()

        def lane(index, display, bus):
            # One lane on the default data directory, the others each on a
            # directory of its own: one session, one application id each.
            prefix = Prefix(own_xdg_data=index != 0)
            try:
                for start in range(STARTS // LANES):
                    with lock:
                        if failures:
                            return
                    prefix.set_fixture({})
                    # The login start: hidden, the bridge as a desktop has it.
                    shell = Shell(prefix, display, bus, args=("--hidden",), name=f"start-{start}",
                                  extra_env={"NO_AT_BRIDGE": None})
                    try:
                        wait_until(lambda: polled(prefix) or shell.process.poll() is not None, timeout=90,
                                   what="the first status poll")
                        if not polled(prefix):
                            raise AssertionError(f"exited with {shell.process.returncode} before polling:\n"
                                                 + shell.stderr())
                        server = prefix.server_start()
                        shell.signal(signal.SIGTERM)
                        status = shell.wait(timeout=60)
                        if status != 0:
                            raise AssertionError(f"quit with status {status}:\n" + shell.stderr())
                        wait_until(lambda: not group_members(server["pgid"]), timeout=30,
                                   what="the server's group to end")
                    except Exception as error:  # noqa: BLE001 - collected for the one report
                        stacks = thread_stacks(shell.pid) if shell.process.poll() is None else ""
                        with lock:
                            failures.append(f"lane {index}, start {start}: {error}\n{stacks}")
                        return
                    finally:
                        shell.stop()
                    # The next start on the same data directory begins clean.
                    for name in ("requests.log", "requests-by-port.log", "start.json", "starts.log"):
                        try:
                            os.unlink(os.path.join(prefix.log_dir, name))
                        except FileNotFoundError:
                            pass
            finally:
                prefix.cleanup()

        # One display and one bus for every lane, as a session has; the bus
        # knows the system's services, the accessibility bus among them.
        with Display() as display, SessionBus() as bus:
            lanes = [threading.Thread(target=lane, args=(i, display, bus)) for i in range(LANES)]
            for t in lanes:
                t.start()
            for t in lanes:
                t.join()
        self.assertEqual(failures, [], "\n\n".join(failures))


if __name__ == "__main__":
    unittest.main()
