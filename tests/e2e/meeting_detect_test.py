"""The meeting monitor in the headless app through tools/drive, against a private PulseAudio
daemon (tests/support/sound_daemon.py): a recorder that calls itself zoom on the default
microphone starts a meeting ("corvane:meeting", the tray card, `meeting_is_active`, memos from the
card labelled "meeting"), and its end follows when it stops; with the prompt off the events still
come and the card stays hidden. The monitor polls every 250 ms here (CORVANE_MEETING_POLL_MS)
instead of every 4 s."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import drive_util
import requires

sys.path.insert(0, os.path.join(drive_util.SOURCE_DIR, "tests", "support"))
from sound_daemon import SoundDaemon  # noqa: E402

SOUND_PROGRAMS = ("pulseaudio", "pactl", "parecord")
POLL_MS = 250
WAIT = 60.0
START = {"app": "us.zoom.xos", "phase": "start"}
END = {"phase": "end"}


def wait_until(predicate, timeout=WAIT, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class MeetingMonitor(drive_util.DriveTestCase):
    def setUp(self):
        requires.need(self, *SOUND_PROGRAMS)
        self.sound = SoundDaemon()
        self.addCleanup(self.sound.stop)
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-meeting-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = drive_util.Drive(self.root)
        self.drive.env = self.sound.client_env(self.drive.env)
        self.drive.env["CORVANE_MEETING_POLL_MS"] = str(POLL_MS)
        self.drive.start()
        self.recorder = None
        self.addCleanup(self.stop_recorder)

    def start_recorder(self, *properties):
        self.recorder = subprocess.Popen(["parecord", "--raw", "-d", "mic", *properties, "/dev/null"],
                                         env=self.sound.client_env(os.environ), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_recorder(self):
        if self.recorder and self.recorder.poll() is None:
            self.recorder.send_signal(signal.SIGINT)
            self.recorder.wait(timeout=60)

    def meeting_lines(self):
        """The app's own "corvane:meeting" lines, payloads parsed in their text order."""
        done = self.drive.run("events", "corvane:meeting")
        self.assertEqual(done.returncode, 0, done.stderr)
        return [json.loads(line) for line in done.stdout.splitlines()]

    def payloads(self):
        return [line["payload"] for line in self.meeting_lines()]

    def wait_payloads(self, count):
        found = wait_until(lambda: len(self.payloads()) >= count and self.payloads())
        self.assertTrue(found, f"fewer than {count} corvane:meeting events: {self.payloads()}")
        return found

    def card(self):
        return {w["label"]: w for w in self.drive.shell("windows")}.get("tray-popover")

    def test_a_zoom_recorder_starts_a_meeting_and_its_end_follows(self):
        # A recorder that is no meeting application starts nothing.
        self.start_recorder()
        self.assertTrue(wait_until(lambda: self.drive.call("audio_default_input_active")["running"]))
        time.sleep(8 * POLL_MS / 1000)  # several polls that must find nothing
        self.assertEqual(self.payloads(), [])
        self.stop_recorder()

        self.start_recorder("--property=application.process.binary=zoom")
        self.assertEqual(self.wait_payloads(1), [START])
        line = self.meeting_lines()[0]
        self.assertEqual(list(line["payload"]), ["app", "phase"])
        self.assertEqual(line["target"], "*")
        self.assertTrue(self.drive.call("meeting_is_active"))
        self.assertTrue(wait_until(lambda: (self.card() or {}).get("visible")), "the tray card rises")

        # A memo asked for from the card during the meeting is labelled "meeting".
        self.assertIsNone(self.drive.call("tray_request_record", {"start": True}, window="tray-popover"))
        asked = self.drive.wait_events("corvane:voice-record-start", 1, timeout=WAIT)
        self.assertEqual(asked[-1]["payload"], {"file_path": None, "label": "meeting"})

        # While the microphone stays in use the meeting goes on.
        time.sleep(8 * POLL_MS / 1000)
        self.assertEqual(self.payloads(), [START])
        self.assertTrue(self.drive.call("meeting_is_active"))

        self.stop_recorder()
        self.assertEqual(self.wait_payloads(2), [START, END])
        self.assertFalse(self.drive.call("meeting_is_active"))
        self.assertIsNone(self.drive.call("tray_request_record", {"start": True}, window="tray-popover"))
        asked = self.drive.wait_events("corvane:voice-record-start", 2, timeout=WAIT)
        self.assertEqual(asked[-1]["payload"], {"file_path": None, "label": "memo"})

    def test_with_the_prompt_off_events_come_and_the_card_stays_hidden(self):
        self.assertIsNone(self.drive.call("meeting_prompt_set_enabled", {"on": False}))
        self.assertFails("command meeting_prompt_set_enabled missing required key on",
                         "meeting_prompt_set_enabled", {})
        self.start_recorder("--property=application.process.binary=zoom")
        self.assertEqual(self.wait_payloads(1), [START])
        self.assertTrue(self.drive.call("meeting_is_active"))
        card = self.card()
        self.assertFalse(card and card["visible"], card)
        self.stop_recorder()
        self.assertEqual(self.wait_payloads(2), [START, END])
        self.assertFalse(self.drive.call("meeting_is_active"))
        card = self.card()
        self.assertFalse(card and card["visible"], card)


if __name__ == "__main__":
    unittest.main()
