"""End-to-end checks of `meeting_diarize_offloaded` through tools/drive: a transcript made
elsewhere (SRT text in the call) and a real recording beside which the minutes would land. The
checks here hold whichever speaker route the build takes: the arguments, a transcript without a
cue refused before the recording is touched, and failures that leave earlier minutes alone and
the quit guard free."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import requires  # noqa: E402
from drive_util import Drive, DriveTestCase  # noqa: E402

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
        self.drive.env.update(getattr(self, "extra_env", {}))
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


if __name__ == "__main__":
    unittest.main()
