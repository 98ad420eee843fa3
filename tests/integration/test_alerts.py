"""Alerts end to end: the real program polls the fixture server, and the
desktop sees Notify calls on its session bus and sound on its ALSA device."""

import array
import json
import math
import os
import shutil
import subprocess
import time
import unittest

from harness import NotificationService, Shell, desktop, own_lines, sound_to_file, wait_until

TITLE = "ВЕЛН-ТОРИК"


def status(**fields):
    body = {"has_problems": False, "problem_domains": [], "last_new_problem_at": None,
            "notifications_sound_enabled": True, "release": None}
    body.update(fields)
    return json.dumps(body)


def polls(prefix):
    return sum(1 for line in prefix.requests() if line == "GET /api/tray-status")


def notify_line(summary, body):
    exe = "nimbel-desktop"
    return f'Notify "{exe}" 0 "{exe}" "{summary}" "{body}" [] {{}} -1'


class AlertsTest(unittest.TestCase):
    def test_a_new_problem_raises_one_notification_with_sound(self):
        first = status(has_problems=True, problem_domains=["a.example", "b.example"], last_new_problem_at="A")
        with desktop({"status_body": first}) as (prefix, display, bus):
            wav = os.path.join(prefix.root, "alert.wav")
            sound_to_file(prefix.home, wav)
            service = NotificationService(bus, os.path.join(prefix.root, "notify.log"))
            shell = Shell(prefix, display, bus)
            try:
                wait_until(lambda: polls(prefix) >= 1, what="the first poll")
                # Problems that exist at start are the baseline: no alert.
                prefix.set_fixture({"status_body": status(has_problems=True, problem_domains=[
                    "a.example", "b.example", "c.example"], last_new_problem_at="B")})
                wait_until(lambda: polls(prefix) >= 2, timeout=90, what="the second poll, 20 s later")
                wait_until(lambda: service.calls(), timeout=30, what="a Notify call")
                self.assertEqual(service.calls(),
                                 [notify_line(TITLE, "Проблемы: a.example, b.example, c.example")])
                # About 1.95 s of 44.1 kHz stereo 16-bit sound after a 44-byte header.
                expected = int(1.95 * 44100) * 4
                wait_until(lambda: os.path.exists(wav) and os.path.getsize(wav) - 44 >= expected * 0.9,
                           timeout=30, what="the alert sound")
                # Sound, not silence (its exact content is checked against the
                # decoded MP3 in the ALSA output tests).
                samples = array.array("h")
                with open(wav, "rb") as f:
                    data = f.read()[44:]
                samples.frombytes(data[:len(data) // 2 * 2])
                self.assertGreater(max(abs(v) for v in samples), 3000, "the alert sound is silent")
                self.assertGreater(math.sqrt(sum(v * v for v in samples) / len(samples)), 100)
            finally:
                shell.stop()
                service.close()

    def test_a_sound_device_that_blocks_holds_up_neither_polls_nor_notifications(self):
        # ALSA's default writes to a FIFO nobody reads: opening it waits for
        # a reader for good, as a hung sound server keeps its clients waiting.
        first = status(has_problems=True, problem_domains=["a.example"], last_new_problem_at="A")
        with desktop({"status_body": first}) as (prefix, display, bus):
            fifo = os.path.join(prefix.root, "sound.fifo")
            os.mkfifo(fifo)
            sound_to_file(prefix.home, fifo)
            service = NotificationService(bus, os.path.join(prefix.root, "notify.log"))
            shell = Shell(prefix, display, bus)
            try:
                wait_until(lambda: polls(prefix) >= 1, timeout=60, what="the first poll")
                prefix.set_fixture({"status_body": status(has_problems=True, problem_domains=["b.example"],
                                                          last_new_problem_at="B")})
                wait_until(lambda: polls(prefix) >= 2, timeout=90, what="the second poll, 20 s later")
                wait_until(lambda: service.calls(), timeout=30, what="a Notify call")
                self.assertEqual(service.calls(), [notify_line(TITLE, "Проблемы: b.example")])
                self.assertIsNone(shell.process.poll())
                self.assertEqual(own_lines(shell.stderr()),
                                 ["[tray] the audio output did not open within 3 s; alerts are silent until it does"])
            finally:
                shell.stop()
                service.close()

    def test_an_offered_release_is_announced_once_across_runs(self):
        offered = status(release={"target": "linux-x86_64-deb", "version": " 1.4.0+abc",
                                  "installed_version": "0.2.1", "release_url": None},
                         notifications_sound_enabled=False)
        with desktop({"status_body": offered}) as (prefix, display, bus):
            service = NotificationService(bus, os.path.join(prefix.root, "notify.log"))
            try:
                expected = notify_line(TITLE, "Доступна новая версия 1.4.0 — откройте приложение, "
                                              "чтобы перейти к загрузке.")
                shell = Shell(prefix, display, bus)
                try:
                    wait_until(lambda: service.calls(), timeout=60, what="the release notification")
                    self.assertEqual(service.calls(), [expected])
                finally:
                    shell.stop()
                marker = os.path.join(prefix.data_dir, "release-notified", "linux-x86_64-deb__1.4.0.notified")
                with open(marker, encoding="utf-8") as f:
                    self.assertEqual(f.read(), "target=linux-x86_64-deb\nversion=1.4.0\n")

                os.remove(os.path.join(prefix.log_dir, "requests.log"))
                shell = Shell(prefix, display, bus)
                try:
                    wait_until(lambda: polls(prefix) >= 1, what="the first poll of the second run")
                    time.sleep(2.0)  # time for a wrong second announcement to arrive
                    self.assertEqual(service.calls(), [expected])
                finally:
                    shell.stop()
            finally:
                service.close()

    def test_markup_in_server_text_is_escaped_only_for_a_service_that_renders_it(self):
        domains = ['<a href="https://x.example/">x</a>.example', '<img src="file:///etc/hostname">', "a&b.example"]
        first = status(has_problems=True, problem_domains=["a.example"], last_new_problem_at="A")
        later = status(has_problems=True, problem_domains=domains, last_new_problem_at="B")
        text = "Проблемы: " + ", ".join(domains)
        escaped = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        for capabilities, body in ((None, escaped), ("body actions", text)):
            with self.subTest(capabilities=capabilities), desktop({"status_body": first}) as (prefix, display, bus):
                sound_to_file(prefix.home, os.path.join(prefix.root, "alert.wav"))
                service = NotificationService(bus, os.path.join(prefix.root, "notify.log"), capabilities)
                shell = Shell(prefix, display, bus)
                try:
                    wait_until(lambda: polls(prefix) >= 1, what="the first poll")
                    prefix.set_fixture({"status_body": later})
                    wait_until(lambda: service.calls(), timeout=90, what="a Notify call")
                    self.assertEqual(service.calls(), [notify_line(TITLE, body)])
                finally:
                    shell.stop()
                    service.close()

    @unittest.skipUnless(shutil.which("dunst") and shutil.which("dunstctl"), "dunst is not installed")
    def test_dunst_which_renders_body_markup_shows_server_markup_as_text(self):
        domains = ['<a href="https://x.example/">x</a>.example', '<img src="file:///etc/hostname">']
        first = status(has_problems=True, problem_domains=["a.example"], last_new_problem_at="A")
        later = status(has_problems=True, problem_domains=domains, last_new_problem_at="B")
        text = "Проблемы: " + ", ".join(domains)
        with desktop({"status_body": first}) as (prefix, display, bus):
            sound_to_file(prefix.home, os.path.join(prefix.root, "alert.wav"))
            env = dict(os.environ, DISPLAY=display.name, DBUS_SESSION_BUS_ADDRESS=bus.address, HOME=prefix.home,
                       XDG_CONFIG_HOME=os.path.join(prefix.home, ".config"))
            dunst = subprocess.Popen(["dunst"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            ctl = lambda *args: subprocess.run(["dunstctl", *args], env=env, capture_output=True, text=True,
                                               timeout=30)
            shell = Shell(prefix, display, bus)
            try:
                wait_until(lambda: ctl("is-paused").returncode == 0, timeout=30, what="dunst on the bus")
                wait_until(lambda: polls(prefix) >= 1, what="the first poll")
                prefix.set_fixture({"status_body": later})
                wait_until(lambda: int(ctl("count", "displayed").stdout.strip() or 0) >= 1, timeout=90,
                           what="the notification on screen")
                ctl("close-all")

                def shown():
                    history = json.loads(ctl("history").stdout or "{}")
                    entries = history.get("data", [[]])[0]
                    return entries and {k: v["data"] for k, v in entries[0].items()}
                entry = wait_until(shown, timeout=30, what="the notification in dunst's history")
                self.assertEqual(entry["summary"], TITLE)
                # dunst's rendered message (Pango markup) shows the server's
                # text literally: no link, no image, no tag dropped.
                escaped = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
                self.assertEqual(entry["body"], escaped)
                self.assertTrue(entry["message"].endswith("\n" + escaped), entry["message"])
            finally:
                shell.stop()
                dunst.terminate()
                dunst.wait(timeout=30)


if __name__ == "__main__":
    unittest.main()
