"""The voice memo recorder through tools/drive in the headless app, against a private PulseAudio
daemon (tests/support/sound_daemon.py) and FFmpeg's real AAC encoder: memos of spoken words,
pause and resume, the level meter, time marks, the state queries, names that never collide, and
the answers without a sound server."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import drive_util
import requires

sys.path.insert(0, os.path.join(drive_util.SOURCE_DIR, "tests", "support"))
from sound_daemon import SoundDaemon  # noqa: E402

SOUND_PROGRAMS = ("pulseaudio", "pactl", "paplay", "espeak-ng")
NOT_RECORDING = ("voice_stop_recording", "voice_pause_recording", "voice_resume_recording",
                 "voice_meter_peak", "voice_mark_moment")


def wait_until(predicate, timeout=60.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def probe(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels",
                           "-of", "csv=p=0", path], capture_output=True, text=True, timeout=120)
    return done.stdout.strip()


def max_amplitude(path, folder):
    """sox stat's maximum amplitude of the memo, decoded to WAV by ffmpeg."""
    wav = os.path.join(folder, "decoded.wav")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", path, wav], check=True, timeout=120)
    stat = subprocess.run(["sox", wav, "-n", "stat"], capture_output=True, text=True, timeout=120).stderr
    for line in stat.splitlines():
        if line.startswith("Maximum amplitude:"):
            return float(line.split(":", 1)[1])
    raise AssertionError("sox stat gave no maximum amplitude:\n" + stat)


class RecorderCase(drive_util.DriveTestCase):
    """An app whose sound server is `self.sound` (a fresh private daemon per test)."""

    def setUp(self):
        requires.need(self, *SOUND_PROGRAMS)
        self.sound = SoundDaemon()
        self.addCleanup(self.sound.stop)
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = drive_util.Drive(self.root)
        self.drive.env = self.sound.client_env(self.drive.env)
        self.drive.start()
        self.folder = os.path.join(self.root, "work", "notes", ".corvane-voice")

    def tray_icon(self):
        return self.drive.shell("tray")["icon"]

    def corked(self):
        """Whether the app's record stream on the server is corked (None while it has none)."""
        for block in self.sound.pactl("list", "source-outputs").split("Source Output #"):
            if 'application.name = "Corvane"' in block:
                return "Corked: yes" in block
        return None


class MemoOfSpeech(RecorderCase):
    @requires.programs("ffprobe", "ffmpeg", "sox")
    def test_memo_pause_meter_marks_and_state(self):
        self.sound.speak("the meeting starts at nine and the notes go beside the document", loop=True)
        before = int(time.time() * 1000)
        started = self.drive.call("voice_start_recording", {"targetDir": self.folder, "label": "회의 메모 #1"})
        self.assertEqual(list(started), ["path", "started_at_ms"])
        stamp = os.path.basename(started["path"])[:16]
        self.assertEqual(started["path"], os.path.join(self.folder, stamp + "_회의메모1.m4a"))
        self.assertGreaterEqual(started["started_at_ms"], before)
        self.assertEqual(self.drive.call("voice_started_at_ms"), started["started_at_ms"])
        self.assertIs(self.drive.call("voice_is_recording"), True)
        self.assertEqual(self.sound.source_state(), "RUNNING")
        self.assertTrue(wait_until(lambda: self.tray_icon() != "idle", timeout=30), "the tray shows no recording")

        # The meter follows the speech: a level well above the silence floor, never above 0 dB.
        loud = wait_until(lambda: (lambda peak: peak if peak > -60 else None)(self.drive.call("voice_meter_peak")))
        self.assertIsNotNone(loud, "the meter never rose above -60 dB while speech played")
        self.assertLessEqual(loud, 0.0)

        self.assertFails("already recording", "voice_start_recording", {"targetDir": self.folder, "label": "x"})
        self.assertEqual(os.listdir(self.folder), [os.path.basename(started["path"])])

        first = self.drive.call("voice_mark_moment")
        # Pausing twice, then resuming once, runs the memo again; the second pause and a resume
        # of a running memo answer null as well.
        self.assertIsNone(self.drive.call("voice_pause_recording"))
        self.assertIsNone(self.drive.call("voice_pause_recording"))
        self.assertIs(self.corked(), True)
        self.assertEqual(self.drive.call("voice_meter_peak"), -160.0)
        time.sleep(1.0)  # time that passes while paused, which marks count
        second = self.drive.call("voice_mark_moment")
        self.assertIsNone(self.drive.call("voice_resume_recording"))
        self.assertIs(self.corked(), False)
        self.assertIsNone(self.drive.call("voice_resume_recording"))
        self.assertGreaterEqual(second - first, 1000)
        # Every window hears of each pause and resume, whichever window asked.
        self.assertEqual([(e["payload"], e["target"]) for e in self.drive.events("corvane:voice-paused")],
                         [({"paused": True}, "*"), ({"paused": True}, "*"), ({"paused": False}, "*"), ({"paused": False}, "*")])
        marks_path = os.path.join(self.folder, stamp + "_회의메모1.marks.json")
        with open(marks_path, encoding="utf-8") as f:
            self.assertEqual(f.read(), json.dumps([first, second], separators=(",", ":")))

        stopped = self.drive.call("voice_stop_recording")
        self.assertEqual(stopped, started)
        self.assertIs(self.drive.call("voice_is_recording"), False)
        self.assertIsNone(self.drive.call("voice_started_at_ms"))
        self.assertEqual(wait_until(lambda: self.sound.source_state() != "RUNNING" and self.sound.source_state()),
                         "IDLE")
        self.assertEqual(wait_until(lambda: self.tray_icon() == "idle", timeout=30), True)
        for name in NOT_RECORDING:
            self.assertFails("not recording", name)

        self.assertEqual(probe(started["path"]), "aac,44100,1")
        self.assertGreater(max_amplitude(started["path"], self.root), 0.05, "the memo decodes to silence")

    def test_a_mark_file_that_is_not_an_array_starts_anew(self):
        started = self.drive.call("voice_start_recording", {"targetDir": self.folder, "label": ""})
        self.assertRegex(os.path.basename(started["path"]), r"^\d{4}-\d\d-\d\d_\d\d-\d\d\.m4a$")
        marks_path = started["path"][:-len(".m4a")] + ".marks.json"
        for planted in ('{"not": "an array"}', "[1, -2]", "[1.5]", "not json"):
            with open(marks_path, "w", encoding="utf-8") as f:
                f.write(planted)
            offset = self.drive.call("voice_mark_moment")
            with open(marks_path, encoding="utf-8") as f:
                self.assertEqual(f.read(), f"[{offset}]", planted)
        self.drive.call("voice_stop_recording")


class MemoAtExit(RecorderCase):
    @requires.programs("ffprobe")
    def test_a_memo_recording_when_the_app_quits_is_finished(self):
        self.sound.speak("the last words before the app quits", loop=True)
        path = self.drive.call("voice_start_recording", {"targetDir": self.folder, "label": "last"})["path"]
        self.assertTrue(wait_until(lambda: self.drive.call("voice_meter_peak") > -60), "no speech reached the memo")
        time.sleep(1.0)  # a second of speech to keep
        done = self.drive.stop()
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(probe(path), "aac,44100,1")
        length = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                                capture_output=True, text=True, timeout=120).stdout.strip()
        self.assertGreater(float(length), 0.5)


class MemoNames(RecorderCase):
    def test_two_memos_in_one_minute_with_one_label_are_two_files(self):
        paths = []
        for _ in range(3):
            paths.append(self.drive.call("voice_start_recording", {"targetDir": self.folder, "label": "standup"})["path"])
            self.drive.call("voice_stop_recording")
        names = [os.path.basename(p) for p in paths]
        self.assertEqual(len(set(names)), 3, names)
        self.assertEqual(sorted(os.listdir(self.folder)), sorted(names))
        # Within one minute the later ones take the next free suffix after the label.
        if len({n[:16] for n in names}) == 1:
            stem = names[0][:16] + "_standup"
            self.assertEqual(names, [stem + ".m4a", stem + "_2.m4a", stem + "_3.m4a"])
        # Stopped at once, each still holds its (silent) audio track.
        if requires.available(self, "ffprobe"):
            for path in paths:
                self.assertEqual(probe(path), "aac,44100,1", path)

    def test_a_planted_link_is_never_written_through(self):
        os.makedirs(self.folder)
        victim = os.path.join(self.root, "victim.txt")
        with open(victim, "w", encoding="utf-8") as f:
            f.write("keep me")
        # The memo of this minute and of the next (should the minute turn during the test).
        now = time.time()
        for t in (now, now + 60):
            os.symlink(victim, os.path.join(self.folder, time.strftime("%Y-%m-%d_%H-%M", time.localtime(t)) + "_x.m4a"))
        path = self.drive.call("voice_start_recording", {"targetDir": self.folder, "label": "x"})["path"]
        self.drive.call("voice_stop_recording")
        self.assertTrue(path.endswith("_x_2.m4a"), path)
        self.assertFalse(os.path.islink(path))
        with open(victim, encoding="utf-8") as f:
            self.assertEqual(f.read(), "keep me")


class DefaultInput(RecorderCase):
    def test_name_and_transport_of_the_default_source(self):
        self.assertEqual(self.drive.call("voice_default_input_info"), {"name": "Mic", "transport": "Virtual"})
        cases = [("device.bus=usb device.form_factor=headset", "Headset", "USB"),
                 ("device.bus=bluetooth", "Earbuds", "Bluetooth"),
                 ("device.bus=pci device.form_factor=internal", "Built-in Audio", "Built-in")]
        for number, (properties, description, transport) in enumerate(cases):
            name = f"dev{number}"
            self.sound.pactl("load-module", "module-remap-source", f"source_name={name}", "master=micsink.monitor",
                             f"source_properties='{properties} device.description=\"{description}\"'")
            self.sound.pactl("set-default-source", name)
            self.assertEqual(self.drive.call("voice_default_input_info"), {"name": description, "transport": transport},
                             properties)


class WithoutMicrophone(RecorderCase):
    def test_a_server_without_sources_refuses_the_stream(self):
        # Every sink and source goes; the server itself stays.
        modules = [line.split("\t")[:2] for line in self.sound.pactl("list", "short", "modules").splitlines()]
        for wanted in ("module-remap-source", "module-null-sink"):  # the remap before its master
            for index, name in modules:
                if name == wanted:
                    self.sound.pactl("unload-module", index)
        self.assertEqual(wait_until(lambda: self.sound.pactl("list", "short", "sources").strip() == ""), True)
        self.assertEqual(self.drive.call("voice_default_input_info"), {"name": "Unknown", "transport": "Unknown"})
        self.assertFails("record() returned false — microphone permission may be denied", "voice_start_recording",
                         {"targetDir": self.folder, "label": "memo"})
        self.assertEqual(os.listdir(self.folder), [])
        self.assertIs(self.drive.call("voice_is_recording"), False)
        self.assertTrue(wait_until(lambda: self.tray_icon() == "idle", timeout=30))


class WithoutSoundServer(drive_util.DriveTestCase):
    """An app whose sound server address names nothing."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = drive_util.Drive(self.root)
        runtime = os.path.join(self.root, "runtime")
        os.mkdir(runtime, 0o700)
        self.drive.env["XDG_RUNTIME_DIR"] = runtime
        self.drive.env["PULSE_SERVER"] = "unix:" + os.path.join(runtime, "pulse", "native")
        self.drive.start()
        self.folder = os.path.join(self.root, "work", ".corvane-voice")

    def test_start_fails_with_the_clients_text_and_takes_the_tray_back(self):
        self.assertEqual(self.drive.call("voice_default_input_info"), {"name": "Unknown", "transport": "Unknown"})
        self.assertFails("AVAudioRecorder init: Connection refused", "voice_start_recording",
                         {"targetDir": self.folder, "label": "memo"})
        # The folder was made, but no memo is left in it, and nothing records.
        self.assertEqual(os.listdir(self.folder), [])
        self.assertIs(self.drive.call("voice_is_recording"), False)
        self.assertIsNone(self.drive.call("voice_started_at_ms"))
        # The tray stops showing a recording that never began (while it shows one, every frame
        # draws a recording picture, so it would never read idle again).
        self.assertTrue(wait_until(lambda: self.drive.shell("tray")["icon"] == "idle", timeout=30))
        time.sleep(0.6)  # more than two frames of the recording animation
        self.assertEqual(self.drive.shell("tray")["icon"], "idle")

    def test_mkdir_failure(self):
        blocker = os.path.join(self.root, "file")
        with open(blocker, "w", encoding="utf-8") as f:
            f.write("a file, not a folder")
        target = os.path.join(blocker, ".corvane-voice")
        self.assertFails(f"mkdir {target}: Not a directory", "voice_start_recording",
                         {"targetDir": target, "label": "memo"})
        for name in NOT_RECORDING:
            self.assertFails("not recording", name)


if __name__ == "__main__":
    unittest.main()
