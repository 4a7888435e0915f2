"""Dictation end to end: capture_studio_transcribe_clip in the real app, on local speech-to-text.

The recogniser is pocketsphinx behind the whisper.cpp-shaped script of tests/fake-tools, first on
the app's PATH, with a dummy model file where whisper.cpp models are looked for; the clip is
espeak-ng speech. The cancel case runs the sleeping stand-in and stops it through the one
media-job cancel command, with the job id read from the work folder the tool was handed."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import SOURCE_DIR, CommandFailed, Drive, DriveTestCase  # noqa: E402
from requires import need  # noqa: E402

FAKE_TOOLS = os.path.join(SOURCE_DIR, "tests", "fake-tools")


def wait_for(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class DictationApp(DriveTestCase):
    """An app whose PATH starts with the stand-in folder TOOL."""
    TOOL = None

    def setUp(self):
        need(self, "ffmpeg", "ffprobe", "espeak-ng", "pocketsphinx_continuous")
        # The app starts with the tool first on its PATH, so DriveTestCase's start is done here.
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        env = self.drive.env
        env["PATH"] = os.path.join(FAKE_TOOLS, self.TOOL) + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        self.record = os.path.join(self.root, "runs.jsonl")
        env["FAKE_WHISPER_RECORD"] = self.record
        models = os.path.join(env["HOME"], ".cache", "whisper")
        os.makedirs(models)
        with open(os.path.join(models, "ggml-base.bin"), "wb") as f:
            f.write(b"not a real model")
        self.tmp = env["TMPDIR"]
        self.dictation = os.path.join(env["HOME"], ".corvane", "dictation")
        os.makedirs(self.dictation)
        self.clip = os.path.join(self.dictation, "clip.wav")
        subprocess.run(["espeak-ng", "-w", self.clip, "one two three four five. we will ship the release on friday."],
                       check=True, timeout=60, env=dict(os.environ, TMPDIR=self.root), capture_output=True)
        self.drive.start()

    def work_folders(self):
        return [name for name in os.listdir(self.tmp) if name.startswith("corvane-pp-")]


class DictationTest(DictationApp):
    TOOL = "pocketsphinx"

    def test_a_spoken_clip_becomes_words_and_goes(self):
        text = self.drive.call("capture_studio_transcribe_clip", {"clipPath": self.clip, "language": "en"})
        self.assertIsInstance(text, str)
        # espeak-ng's voice is heard poorly; that something was heard is what is checked.
        self.assertRegex(text, r"[a-z]")
        self.assertFalse(os.path.exists(self.clip))
        self.assertEqual(os.listdir(self.dictation), [], "the clip's subtitles are removed with it")
        self.assertEqual(self.work_folders(), [])


class DictationCancelTest(DictationApp):
    TOOL = "sleeping"

    def test_the_media_job_cancel_stops_a_dictation_and_keeps_the_clip(self):
        outcome = {}

        def transcribe():
            try:
                outcome["text"] = self.drive.call("capture_studio_transcribe_clip", {"clipPath": self.clip})
            except CommandFailed as failure:
                outcome["error"] = failure.text
            outcome["ended"] = time.monotonic()

        worker = threading.Thread(target=transcribe)
        worker.start()
        self.addCleanup(worker.join, 120)
        self.assertTrue(wait_for(lambda: os.path.exists(self.record) and os.path.getsize(self.record) > 0),
                        "the tool never started")
        with open(self.record) as f:
            run = json.loads(f.readline())
        audio = run["argv"][run["argv"].index("-f") + 1]
        match = re.search(r"/corvane-pp-(\d+)-(\d+)-[^/]{6}/clip\.wav$", audio)
        self.assertIsNotNone(match, audio)
        job_id = int(match.group(2))

        self.assertIsNone(self.drive.call("video_edit_cancel", {"jobId": job_id + 1000}))  # no such job
        self.assertIsNone(self.drive.call("video_edit_cancel", {"jobId": job_id}))
        asked = time.monotonic()
        worker.join(60)
        self.assertFalse(worker.is_alive())
        self.assertEqual(outcome, {"error": "cancelled", "ended": outcome.get("ended")})
        # The answer travels through tools/drive too, so the bound here is looser than the job's own.
        self.assertLess(outcome["ended"] - asked, 5.0)
        self.assertTrue(os.path.exists(self.clip), "a cancelled dictation keeps its clip")

        def group_gone():
            try:
                os.killpg(run["pgid"], 0)
                return False
            except ProcessLookupError:
                return True
        self.assertTrue(wait_for(group_gone, 30), "the tool's process group outlived the cancel")
        self.assertEqual(self.work_folders(), [])


if __name__ == "__main__":
    unittest.main()
