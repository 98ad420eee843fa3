"""A server whose listener is never taken says why: after "nimbel-server did
not become ready in time", one line naming the port read and the last reason
it was refused, with the same exit status."""

import os
import signal
import unittest

from harness import desktop, group_members, own_lines, pid_alive, start_shell, wait_until

TIMED_OUT = "nimbel-server did not become ready in time"


class RefusedListenerTest(unittest.TestCase):
    def refused(self, kind, reason_of):
        with desktop({"listen_kind": kind}) as (prefix, display, bus):
            shell = start_shell(prefix, display, bus)
            start = None
            try:
                start = prefix.server_start()
                port = wait_until(lambda: next((s["port"] for s in prefix.starts() if s.get("port")), None),
                                  timeout=60, what="the server's port")
                self.assertEqual(shell.wait(timeout=150), 101)
                # As the server wrote it once its listener was in place.
                start = prefix.server_start()
                self.assertEqual(own_lines(shell.stderr()),
                                 [TIMED_OUT, f"[sidecar] port {port} read from {prefix.port_file} was refused: "
                                  + reason_of(port, start)])
                wait_until(lambda: not group_members(start["pgid"]), timeout=30, what="the server's group to end")
            finally:
                shell.stop()
                if start and start.get("twin_pid") and pid_alive(start["twin_pid"]):
                    os.kill(start["twin_pid"], signal.SIGKILL)

    def test_a_listener_on_ipv6_loopback_only(self):
        self.refused("ipv6", lambda port, start: f"no listener of the group on 127.0.0.1:{port}")

    def test_a_reuseport_twin_outside_the_group(self):
        self.refused("twin", lambda port, start: f"a socket of pid {start['twin_pid']} outside its group")

    def test_the_listener_in_a_child_of_its_own_session(self):
        self.refused("setsid", lambda port, start: f"a socket of pid {start['twin_pid']} outside its group")


if __name__ == "__main__":
    unittest.main()
