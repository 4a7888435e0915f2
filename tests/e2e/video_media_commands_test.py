#!/usr/bin/env python3
"""The local-media commands of video generation through tools/drive, against the local stand-in
services (its matting endpoint makes a real matte with ffmpeg): frame grabs and image data URLs,
the stage-light grade, and background removal with and without a fal key, errors verbatim."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import AppChecks, Drive  # noqa: E402
import requires  # noqa: E402
from videogen_util import FakeProviders  # noqa: E402


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True, timeout=300)


def probe(path, entries):
    return subprocess.run(["ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", path],
                          capture_output=True, text=True, timeout=60, check=True).stdout.strip()


@requires.programs("openssl", "ffmpeg", "ffprobe")
class VideoMediaCommands(AppChecks, unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.fake = FakeProviders(os.path.join(self.root, "fake"))
        self.addCleanup(self.fake.close)
        self.ws = os.path.join(self.root, "ws")
        os.makedirs(self.ws)
        self.clip = os.path.join(self.ws, "subject.mp4")
        ffmpeg("-f", "lavfi", "-i", "color=c=0x00ff00:s=320x180:r=30:d=1,drawbox=x=200:y=40:w=64:h=48:color=0xE0A080:t=fill",
               "-t", "1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", self.clip)
        self.drive = Drive(self.root)
        self.drive.env["CORVANE_KEYSTORE"] = "memory"
        self.drive.env.update(self.fake.env())
        self.drive.start()
        self.addCleanup(self.stop)

    def test_frames_and_images(self):
        frame = self.drive.call("video_frame_data_url", {"sourcePath": self.clip, "atSecs": 0.5})
        self.assertEqual(list(frame), ["url", "duration"])
        self.assertTrue(frame["url"].startswith("data:image/jpeg;base64,/9j/"), frame["url"][:40])
        self.assertAlmostEqual(frame["duration"], 1.0, delta=0.1)
        self.assertEqual(self.fails("video_frame_data_url", {"sourcePath": self.clip, "atSecs": 30}),
                         "could not read a frame at that position")
        missing = os.path.join(self.ws, "none.mp4")
        self.assertEqual(self.fails("video_frame_data_url", {"sourcePath": missing, "atSecs": 0}),
                         f"source video not found: {missing}")
        photo = os.path.join(self.ws, "photo.JPG")
        with open(photo, "wb") as f:
            f.write(b"\xff\xd8\xff\xe0jpeg")
        url = self.drive.call("image_data_url", {"path": photo})
        self.assertEqual(url, "data:image/jpeg;base64," + base64.b64encode(b"\xff\xd8\xff\xe0jpeg").decode())
        self.assertTrue(self.fails("image_data_url", {"path": missing}).startswith("read image: "))

    def test_stage_light(self):
        self.assertIn("missing field `cut_secs`",
                      self.fails("stage_mood", {"jobId": 5, "req": {"source_path": self.clip, "cwd": self.ws}}))
        out = self.drive.call("stage_mood", {"jobId": 5, "req": {"source_path": self.clip, "cut_secs": 0.2,
                                                                 "spots": [[0.7, 0.35, None]], "cwd": self.ws}})
        self.assertTrue(os.path.basename(out).startswith("stage-") and out.endswith(".mp4"), out)
        self.assertEqual(probe(out, "stream=width,height"), "320,180")
        lines = [e["payload"]["line"] for e in self.drive.events("video-edit:progress") if e["payload"]["jobId"] == 5]
        self.assertEqual(lines, ["무대 조명 그레이딩 중… (전체 길이 인코딩)"])

    def test_background_removal(self):
        req = {"source_path": self.clip, "color": "ff0000", "cwd": self.ws}
        self.assertEqual(self.fails("video_remove_bg", {"jobId": 9, "req": req}),
                         "fal is not connected — add your API key in Settings → AI.")
        self.assertFalse(os.path.exists(os.path.join(self.ws, ".corvane")))
        self.assertIn("missing field `source_path`", self.fails("video_remove_bg", {"jobId": 9, "req": {"cwd": self.ws}}))
        self.assertTrue(self.drive.call("video_provider_connect", {"provider": "fal", "apiKey": "fal-drive-key"}))
        self.assertEqual(self.fails("video_remove_bg", {"jobId": 9, "req": {**req, "color": "f00,drawtext"}}),
                         "invalid colour: f00,drawtext")
        self.assertEqual(self.fake.requests(), [])
        out = self.drive.call("video_remove_bg", {"jobId": 9, "req": req})
        self.assertTrue(os.path.basename(out).startswith("nobg-") and out.endswith(".mp4"), out)
        self.assertEqual(probe(out, "stream=width,height"), "1280,720")
        mov = self.drive.call("video_remove_bg", {"jobId": 10, "req": {**req, "background": "transparent"}})
        self.assertTrue(mov.endswith(".mov"), mov)
        self.assertTrue(probe(mov, "stream=pix_fmt").startswith("yuva"))
        folders = sorted(n for n in os.listdir(os.path.join(self.ws, ".corvane")) if n.startswith("removebg-"))
        self.assertEqual(len(folders), 2, folders)
        files = [sorted(os.listdir(os.path.join(self.ws, ".corvane", n))) for n in folders]
        self.assertEqual(sorted(files), [["matte.mov", "src.mp4"], ["matte.webm", "src.mp4"]])
        submits = self.fake.requests("/falq/fal-ai/birefnet/v2/video", "POST")
        self.assertEqual([json.loads(s["body"])["video_output_type"] for s in submits], ["VP9 (.webm)", "PRORES4444 (.mov)"])


if __name__ == "__main__":
    unittest.main()
