"""The silence clean-up with the real auto-editor through tools/drive: a clip of espeak-ng speech
with three seconds of silence in the middle comes back more than two seconds shorter, beside the
source, with auto-editor's own lines as progress. A run takes ten to twenty seconds."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import requires  # noqa: E402
from drive_util import CommandFailed, Drive  # noqa: E402


def run(*argv):
    subprocess.run(argv, check=True, timeout=300, stdin=subprocess.DEVNULL, capture_output=True)


def duration(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                          capture_output=True, text=True, timeout=120)
    return float(done.stdout.strip())


@requires.programs("auto-editor", "espeak-ng", "ffmpeg", "ffprobe")
class AutocleanTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        self.drive.start()
        self.addCleanup(lambda: self.drive.running and self.drive.stop())

    def test_silence_is_removed(self):
        speech = os.path.join(self.root, "s.wav")
        run("espeak-ng", "-w", speech, "hello there, this is a test of the clean up")
        clip = os.path.join(self.root, "talk.mp4")
        run("ffmpeg", "-nostdin", "-v", "error", "-y", "-i", speech, "-f", "lavfi", "-t", "3", "-i",
            "anullsrc=r=22050:cl=mono", "-i", speech, "-filter_complex", "[0:a][1:a][2:a]concat=n=3:v=0:a=1[a]",
            "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-map", "3:v", "-map", "[a]", "-shortest",
            "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", clip)
        self.assertTrue(self.drive.call("auto_editor_available"))
        out = self.drive.call("video_autoclean", {"jobId": 91, "req": {"input_path": clip, "threshold": "0.04",
                                                                       "margin": "0.2sec"}})
        self.assertEqual(out, os.path.join(self.root, "talk_edited.mp4"))
        self.assertGreater(duration(clip) - duration(out), 2.0)
        lines = [e["payload"]["line"] for e in self.drive.events("video-edit:progress")
                 if e["payload"]["jobId"] == 91]
        self.assertTrue(lines, "auto-editor's output reached the page")

        with self.assertRaises(CommandFailed) as missing:
            self.drive.call("video_autoclean", {"jobId": 92, "req": {"input_path": "/no/such.mp4"}})
        self.assertEqual(missing.exception.text, "video not found: /no/such.mp4")


if __name__ == "__main__":
    unittest.main()
