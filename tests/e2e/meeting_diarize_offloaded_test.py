"""End-to-end checks of `meeting_diarize_offloaded` through tools/drive: a transcript made
elsewhere (SRT text in the call) and a real recording beside which the minutes would land. The
first checks hold whichever speaker route the build takes: the arguments, a transcript without a
cue refused before the recording is touched, and failures that leave earlier minutes alone and
the quit guard free. The local route then runs on the numpy stand-in of sherpa-onnx: a two-voice
espeak-ng dialogue becomes minutes with two speakers, and a cancel ends the diarizer's whole
tree."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import requires  # noqa: E402
from drive_util import DRIVE, REQUEST_TIMEOUT, Drive, DriveTestCase  # noqa: E402
from speaker_fixtures import install_local_diarizer, processes_mentioning, running, spoken_dialogue, wait_until  # noqa: E402

PROGRESS = "video-edit:progress"
SRT = ("1\n00:00:00,400 --> 00:00:02,000\nwe will ship\n\n"
       "2\n00:00:02,000 --> 00:00:03,900\nthe release on friday\n\n")
COMMAND = "meeting_diarize_offloaded"


class OffloadedCase(DriveTestCase):
    """An app with a spoken recording in a folder of its own; subclasses may prepare HOME."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        # No speaker service here, whatever the developer's own settings.
        for name in ("CORVANE_RTZR_KEY", "CORVANE_RTZR_PROXY", "CORVANE_DIARIZE_BACKEND", "CORVANE_PYANNOTE_TOKEN"):
            self.drive.env.pop(name, None)
        self.recordings = os.path.join(self.root, "recordings")
        os.makedirs(self.recordings)
        self.audio = os.path.join(self.recordings, "standup.wav")
        subprocess.run(["espeak-ng", "-w", self.audio, "we will ship the release on friday"], check=True, timeout=120,
                       stdin=subprocess.DEVNULL, capture_output=True)
        self.minutes = os.path.join(self.recordings, "standup.minutes.md")
        self.prepare_home(self.drive.env)
        self.drive.start()

    def prepare_home(self, env):
        pass

    def args(self, **changes):
        args = {"jobId": 5201, "audioPath": self.audio, "srtText": SRT, "sourceName": "standup.wav"}
        args.update(changes)
        return args

    def work_folders(self):
        return [n for n in os.listdir(self.drive.env["TMPDIR"]) if n.startswith("corvane-diar-")]

    def lines_of(self, job_id):
        return [e["payload"]["line"] for e in self.drive.events(PROGRESS) if e["payload"]["jobId"] == job_id]


@requires.programs("espeak-ng")
class OffloadedTest(OffloadedCase):

    def test_arguments_are_checked_by_the_command_layer(self):
        for key in ("jobId", "audioPath", "srtText", "sourceName"):
            args = self.args()
            del args[key]
            self.assertFails(f"command {COMMAND} missing required key {key}", COMMAND, args)
        for key, value in (("jobId", "5201"), ("srtText", 3), ("sourceName", None)):
            text = self.failure_text(COMMAND, self.args(**{key: value}))
            self.assertTrue(text.startswith(f"invalid args `{key}` for command `{COMMAND}`: "), text)
        self.assertFalse(os.path.exists(self.minutes))

    def test_a_transcript_without_cues_is_refused_before_any_audio_work(self):
        with open(self.minutes, "w", encoding="utf-8") as f:
            f.write("earlier minutes")
        for srt in ("", "1\nno timing line\n\n", "1\n00:00:00,000 --> 00:00:01,000\n   \n\n"):
            self.assertFails("offloaded transcript had no segments to diarize", COMMAND, self.args(srtText=srt))
        self.assertEqual(self.lines_of(5201), [])
        self.assertEqual(self.work_folders(), [])
        with open(self.minutes, encoding="utf-8") as f:
            self.assertEqual(f.read(), "earlier minutes")
        # Refused jobs count no longer: the app quits on request.
        self.assertEqual(self.drive.shell("exit_request"), {"exit": True})
        self.drive.stop()

    def test_a_failed_speaker_run_writes_nothing(self):
        # A recording that is not audio fails in whichever route the build takes.
        broken = os.path.join(self.recordings, "broken.wav")
        with open(broken, "wb") as f:
            f.write(b"not audio at all")
        earlier = os.path.join(self.recordings, "broken.minutes.md")
        with open(earlier, "w", encoding="utf-8") as f:
            f.write("earlier minutes")
        text = self.failure_text(COMMAND, self.args(jobId=5202, audioPath=broken))
        self.assertTrue(text.strip(), "an empty error text")
        self.assertNotIn("panicked", text)
        with open(earlier, encoding="utf-8") as f:
            self.assertEqual(f.read(), "earlier minutes")
        self.assertEqual(self.work_folders(), [])
        self.assertEqual(self.drive.shell("exit_request"), {"exit": True})
        self.drive.stop()


@requires.programs("espeak-ng", "sox", "ffmpeg", "ffprobe", "python3", "f2py3")
class LocalRouteCase(OffloadedCase):
    """The local speaker route on the numpy stand-in of sherpa-onnx, installed in the managed
    environment the app looks for first, with its models already in place."""

    HANG = False

    def prepare_home(self, env):
        self.pidfile = install_local_diarizer(env, self.root, hang=self.HANG)

    def dialogue(self):
        """A two-voice recording and the SRT of its lines, each cue inside its own utterance."""
        return spoken_dialogue(self.root, self.audio)


class LocalDialogueTest(LocalRouteCase):
    def test_two_voices_become_minutes_with_two_speakers(self):
        srt, cues = self.dialogue()
        minutes = self.drive.call(COMMAND, self.args(jobId=5301, srtText=srt, sourceName="stand-up (two voices)"))
        self.assertEqual(minutes, self.minutes)
        expected = "# 회의록\n\n> stand-up (two voices)\n\n" + "".join(
            f"**화자 {i % 2 + 1}** `[{int(a + 0.5) // 60:02d}:{int(a + 0.5) % 60:02d}]`\n\n{text}\n\n"
            for i, (a, _, text) in enumerate(cues))
        with open(minutes, encoding="utf-8") as f:
            self.assertEqual(f.read(), expected)
        lines = self.lines_of(5301)
        self.assertIn("Detecting speakers…", lines)
        self.assertIn("SPEAKERS 2", lines)
        self.assertEqual(self.work_folders(), [])

    def test_a_folder_is_not_a_recording(self):
        self.assertFails(f"file not found: {self.recordings}", COMMAND, self.args(audioPath=self.recordings))
        self.assertEqual(self.work_folders(), [])
        self.assertFalse(os.path.exists(self.minutes))


class LocalCancelTest(LocalRouteCase):
    HANG = True

    def test_cancel_ends_the_diarizer_and_the_quit_guard_follows_it(self):
        srt, _ = self.dialogue()
        job = subprocess.Popen([DRIVE, "call", "--timeout", str(REQUEST_TIMEOUT), COMMAND,
                                json.dumps(self.args(jobId=5302, srtText=srt))],
                               env=self.drive.env, cwd=self.root, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: job.poll() is None and job.kill())
        tmp = self.drive.env["TMPDIR"]
        # The stand-in's worker hangs in its diarizer, with a child of its own.
        wait_until(lambda: os.path.exists(self.pidfile), 180, "the worker to hang")
        with open(self.pidfile, encoding="ascii") as f:
            grandchild, worker = (int(line) for line in f.read().split())
        self.assertTrue(running(worker))
        self.assertTrue(processes_mentioning(tmp))
        self.assertTrue(self.work_folders())

        # While the job runs the app refuses to quit.
        self.assertEqual(self.drive.shell("exit_request"), {"exit": False})
        self.assertIsNone(self.drive.call("video_edit_cancel", {"jobId": 5302}))
        out, err = job.communicate(timeout=60)
        self.assertEqual((job.returncode, out, err), (1, "", "cancelled\n"))
        wait_until(lambda: not processes_mentioning(tmp), 30, "the diarizer and its worker to end")
        wait_until(lambda: not running(worker) and not running(grandchild), 30, "the worker and its child to end")
        self.assertEqual(self.work_folders(), [])
        self.assertFalse(os.path.exists(self.minutes))
        self.assertEqual(self.drive.shell("exit_request"), {"exit": True})
        self.drive.stop()


if __name__ == "__main__":
    unittest.main()
