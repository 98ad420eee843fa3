"""The data directory's lock against the real program: a start on another
session bus never runs a second instance beside the first, even with the
lock file deleted and the data directory removed and made again; and no
other account can keep a start from running by making a lock place first."""

import errno
import glob
import os
import pwd
import shutil
import time
import signal
import subprocess
import tempfile
import unittest

from harness import SessionBus, Shell, desktop, own_lines, sound_to_file, start_shell, wait_running
from test_instance import second_start

NOBODY = 65534


def nobody_name():
    try:
        return pwd.getpwuid(NOBODY).pw_name
    except KeyError:
        return None


def remove_while_written(path, timeout=60):
    """Removes the tree at `path` while the running shell's web engine may
    still be writing into it: a file made or removed by the engine during
    the walk fails it, so the removal is tried again."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            shutil.rmtree(path)
            return
        except OSError as error:
            if not os.path.lexists(path):
                return
            if error.errno not in (errno.ENOTEMPTY, errno.ENOENT) or time.monotonic() >= deadline:
                raise


class LockOutlivesItsNamesTest(unittest.TestCase):
    def test_neither_the_lock_file_nor_the_data_directory_frees_a_held_lock(self):
        with desktop() as (prefix, display, bus):
            other_bus = SessionBus().__enter__()
            first = second = None
            try:
                first = start_shell(prefix, display, other_bus)
                wait_running(first, lambda: "GET /api/tray-status" in prefix.requests(), "the first poll")
                locks = glob.glob(os.path.join(prefix.runtime_dir, "nimbel-instance-*.lock"))
                self.assertEqual(len(locks), 1, locks)
                os.unlink(locks[0])
                remove_while_written(prefix.data_dir)
                os.makedirs(prefix.data_dir, mode=0o700, exist_ok=True)

                second, second_log = second_start(prefix, display, bus)
                self.assertEqual(second.wait(timeout=60), 101)
                self.assertEqual(own_lines(second.stderr()),
                                 ["another instance uses the data directory: " + prefix.data_dir +
                                  " is locked and no instance answers on this session bus"])
                self.assertEqual(os.listdir(second_log), [], "a second server was started")
                self.assertIsNone(first.process.poll(), "the first shell runs on")
            finally:
                for shell in (first, second):
                    if shell is not None:
                        shell.stop()
                other_bus.__exit__()


class SymlinkedDataHomeTest(unittest.TestCase):
    def test_a_start_through_a_linked_data_home_hands_over_to_the_running_instance(self):
        # The lock and the bus name both follow the directory's canonical
        # path: the same directory spelled through a link is the same instance.
        with desktop() as (prefix, display, bus):
            link = os.path.join(prefix.root, "linked-data")
            os.symlink(prefix.xdg_data, link)
            first = start_shell(prefix, display, bus)
            second = None
            try:
                wait_running(first, lambda: "GET /api/tray-status" in prefix.requests(), "the first poll")
                second, second_log = second_start(prefix, display, bus, extra_env={"XDG_DATA_HOME": link})
                self.assertEqual(second.wait(timeout=60), 0, second.stderr()[-2000:])
                self.assertEqual(os.listdir(second_log), [], "a second server was started")
                self.assertIsNone(first.process.poll(), "the first shell runs on")
            finally:
                for shell in (first, second):
                    if shell is not None:
                        shell.stop()


class ForeignLockPlaceTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() == 0:
            return
        self.skipTest("only root can make a directory as another account")

    def make_as_nobody(self, path):
        subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                        "mkdir", "-m", "0700", path], check=True)

    def test_a_place_another_account_made_first_is_named_and_the_start_goes_on(self):
        owner = f"{nobody_name()}, uid {NOBODY}" if nobody_name() else f"uid {NOBODY}"
        for case in ("runtime directory", "cache directory"):
            with self.subTest(case=case), desktop() as (prefix, display, bus):
                cache = os.path.join(prefix.home, ".cache")
                shared = tempfile.mkdtemp(prefix="nimbel-lock-place-")
                shell = None
                try:
                    if case == "runtime directory":
                        os.chmod(shared, 0o1777)
                        place = os.path.join(shared, "run")
                        env = {"XDG_RUNTIME_DIR": place}
                    else:
                        # Only possible where the user's cache directory is
                        # open to all: the place of last resort made first.
                        os.makedirs(cache, exist_ok=True)
                        os.chmod(cache, 0o1777)
                        os.chmod(prefix.root, 0o711)
                        os.chmod(prefix.home, 0o711)
                        place = os.path.join(cache, "nimbel-locks")
                        env = {"XDG_RUNTIME_DIR": None, "XDG_CACHE_HOME": None}
                    self.make_as_nobody(place)
                    sound_to_file(prefix.home, os.path.join(prefix.root, "sound.wav"))
                    shell = Shell(prefix, display, bus, extra_env=env)
                    wait_running(shell, lambda: "GET /api/tray-status" in prefix.requests(), "the first poll")
                    lines = [line for line in own_lines(shell.stderr()) if "lock place" in line]
                    self.assertEqual(lines, [f"[instance] the lock place {place} is owned by another "
                                             f"account ({owner}); not used"])
                    if case == "runtime directory":
                        self.assertTrue(glob.glob(os.path.join(cache, "nimbel-locks", "nimbel-instance-*.lock")),
                                        "the lock file is not in the user's cache directory")
                    # Still one instance: a second start hands over to it.
                    second, second_log = second_start(prefix, display, bus, extra_env=env)
                    self.assertEqual(second.wait(timeout=60), 0)
                    self.assertEqual(os.listdir(second_log), [], "a second server was started")
                    shell.signal(signal.SIGTERM)
                    self.assertEqual(shell.wait(timeout=60), 0)
                finally:
                    if shell is not None:
                        shell.stop()
                    shutil.rmtree(shared, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
