"""The input device commands through tools/drive in the headless app, against a private PulseAudio
daemon with two microphones (tests/support/sound_daemon.py): the list without monitors and with
the default marked, switching the default as pactl sees it, a device that is not there, the
default input's state while a recorder runs, the guardian on a machine whose lid is not closed,
and the diagnostics lines in the temporary folder."""

import glob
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
DEVICE_KEYS = ["id", "uid", "name", "transport", "is_builtin", "is_continuity", "is_default", "is_running"]
VIRTUAL = 0x76697274  # 'virt'


def wait_until(predicate, timeout=60.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def lid_closed():
    """Whether this machine reports a closed lid (the guardian's open-lid answer needs none)."""
    for state in glob.glob("/proc/acpi/button/lid/*/state"):
        with open(state, encoding="utf-8", errors="replace") as f:
            if "closed" in f.read():
                return True
    return False


class InputDevices(drive_util.DriveTestCase):
    def setUp(self):
        requires.need(self, *SOUND_PROGRAMS)
        self.sound = SoundDaemon(second_mic=True)
        self.addCleanup(self.sound.stop)
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-adev-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = drive_util.Drive(self.root)
        self.drive.env = self.sound.client_env(self.drive.env)
        self.drive.env["CORVANE_MICDIAG"] = "1"
        self.drive.start()

    def devices(self):
        return self.drive.call("audio_input_devices")

    def test_list_switch_and_a_device_that_is_not_there(self):
        devices = self.devices()
        self.assertEqual([d["uid"] for d in devices], ["mic", "mic2"], "monitors are no inputs")
        for d in devices:
            self.assertEqual(list(d), DEVICE_KEYS)
            self.assertEqual(d["transport"], VIRTUAL)
            self.assertFalse(d["is_builtin"])
            self.assertFalse(d["is_continuity"])
        self.assertEqual([(d["name"], d["is_default"]) for d in devices], [("Mic", True), ("Mic 2", False)])

        mic, mic2 = devices
        self.assertIsNone(self.drive.call("audio_set_default_input", {"deviceId": mic2["id"]}))
        self.assertEqual(self.sound.pactl("get-default-source").strip(), "mic2")
        self.assertEqual([d["is_default"] for d in self.devices()], [False, True])

        missing = max(mic["id"], mic2["id"]) + 1000
        self.assertFails("set default input: OSStatus 5", "audio_set_default_input", {"deviceId": missing})
        self.assertEqual(self.sound.pactl("get-default-source").strip(), "mic2")
        self.assertFails("command audio_set_default_input missing required key deviceId",
                         "audio_set_default_input", {})

        self.assertIsNone(self.drive.call("audio_set_default_input", {"deviceId": mic["id"]}))
        self.assertEqual(self.sound.pactl("get-default-source").strip(), "mic")

        # Diagnostics were asked for: the listings went to the app's temporary folder.
        log = os.path.join(self.drive.env["TMPDIR"], "corvane-debug.log")
        with open(log, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertIn(f"[MICDIAG] enumerate: 5 device(s); default_input_id={mic['id']}", lines)
        self.assertIn(f"[MICDIAG]   dev={mic2['id']} name=\"Mic 2\" transport='virt' (0x76697274) has_input=true "
                      "builtin=false continuity=false", lines)
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)

    def test_default_input_runs_while_a_recorder_records(self):
        idle = self.drive.call("audio_default_input_active")
        self.assertEqual(list(idle), ["running", "is_builtin", "name"])
        self.assertEqual(idle, {"running": False, "is_builtin": False, "name": "Mic"})

        recorder = subprocess.Popen(["parecord", "--raw", "-d", "mic", "/dev/null"],
                                    env=self.sound.client_env(os.environ), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_until(lambda: self.drive.call("audio_default_input_active")["running"]))
            self.assertTrue([d for d in self.devices() if d["uid"] == "mic"][0]["is_running"])
        finally:
            recorder.send_signal(signal.SIGINT)
            recorder.wait(timeout=60)
        self.assertTrue(wait_until(lambda: not self.drive.call("audio_default_input_active")["running"]))

    def test_guardian_with_the_lid_open(self):
        if lid_closed():
            requires.skip_for_machine(self, "lid-closed")
        for act in (False, True):
            decision = self.drive.call("mic_guardian_evaluate", {"requireRunning": False, "act": act})
            self.assertEqual(list(decision), ["action", "clamshell", "from_id", "from_name", "to_id", "to_name",
                                              "to_continuity", "error"])
            self.assertEqual(decision, {"action": "ok", "clamshell": False, "from_id": None, "from_name": None,
                                        "to_id": None, "to_name": None, "to_continuity": False, "error": None})
        self.assertEqual(self.sound.pactl("get-default-source").strip(), "mic")
        self.assertFails("command mic_guardian_evaluate missing required key act", "mic_guardian_evaluate",
                         {"requireRunning": False})


if __name__ == "__main__":
    unittest.main()
