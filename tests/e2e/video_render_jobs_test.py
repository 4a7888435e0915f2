"""End-to-end checks through tools/drive of the editor's speech jobs and renders: subtitles by the
test whisper tool, speaker letters from the test diarizer's turns, an AI clip made by the fake
`claude` and downloaded by curl from a loopback server, and HyperFrames and Revideo projects
rendered through the real npx and npm (kept off the network)."""

import functools
import http.server
import json
import os
import re
import shutil
import stat
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import requires  # noqa: E402
from drive_util import SOURCE_DIR, Drive  # noqa: E402
from video_edit_test import VideoJobs, make_clip  # noqa: E402

PROGRESS = "video-edit:progress"
FAKE_AGENTS = os.path.join(SOURCE_DIR, "tests", "support", "fake-agents")
FAKE_WHISPER = os.path.join(SOURCE_DIR, "tests", "fake-tools", "recording", "cpp")
FAKE_DIARIZER = os.path.join(SOURCE_DIR, "tests", "support", "fake-diarizer", "python")

HYPERFRAMES_TOOL = """#!/bin/sh
echo "rendering composition"
mkdir -p renders
echo old > renders/older.mp4
touch -d '1 minute ago' renders/older.mp4
echo new > renders/out.MP4
"""

RENDER_SCRIPT = """const fs = require("fs");
fs.mkdirSync("out", { recursive: true });
if (fs.existsSync("fail.flag")) {
  for (let i = 1; i <= 8; i++) console.log(`problem ${i}`);
  process.exit(5);
}
fs.writeFileSync("out/video.mp4", "video bytes");
console.log("Rendered video to out/video.mp4");
"""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class RenderJobsCase(VideoJobs, unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        self.drive.env.pop("XDG_RUNTIME_DIR", None)
        self.home = self.drive.env["HOME"]
        self.log = os.path.join(self.root, "log")
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.log)
        os.makedirs(self.work)
        env = self.drive.env
        env["PATH"] = os.pathsep.join([FAKE_AGENTS, FAKE_WHISPER, env.get("PATH", "/usr/bin:/bin")])
        env["FAKE_AGENT_LOG"] = os.path.join(self.log, "agent.jsonl")
        env["FAKE_AGENT_MODE"] = "say"
        env["FAKE_WHISPER_RECORD"] = os.path.join(self.log, "whisper.jsonl")
        env["FAKE_DIAR_LOG"] = self.log
        env["FAKE_DIAR_MODE"] = "ok"
        env["FAKE_DIAR_TURNS"] = os.path.join(self.log, "turns.json")
        for name in ("CORVANE_RTZR_PROXY", "CORVANE_DIARIZE_BACKEND", "CORVANE_PYANNOTE_DIRECT",
                     "CORVANE_PYANNOTE_TOKEN"):
            env.pop(name, None)
        # Nothing npm or npx runs may reach the package registry.
        env.update({"npm_config_offline": "true", "npm_config_update_notifier": "false",
                    "npm_config_audit": "false", "npm_config_fund": "false"})
        self.prepare()
        self.drive.start()
        self.addCleanup(self.stop)



@requires.programs("ffmpeg", "ffprobe")
class SpeechJobsTest(RenderJobsCase):
    def prepare(self):
        # whisper.cpp's tool looks for a model before it runs.
        models = os.path.join(self.home, ".cache", "whisper")
        os.makedirs(models)
        with open(os.path.join(models, "ggml-base.bin"), "w") as f:
            f.write("not a real model")
        bin_dir = os.path.join(self.home, ".corvane", "venvs", "sherpa-onnx", "bin")
        os.makedirs(bin_dir)
        shutil.copy(FAKE_DIARIZER, os.path.join(bin_dir, "python"))
        os.chmod(os.path.join(bin_dir, "python"), stat.S_IRWXU)
        with open(os.path.join(self.log, "turns.json"), "w") as f:
            json.dump([{"start": 0, "end": 5, "speaker": 3}, {"start": 5, "end": 9, "speaker": 1}], f)

    def test_transcribe_then_label_speakers(self):
        clip = make_clip(os.path.join(self.work, "talk.mov"), 2)
        srt = self.drive.call("video_transcribe", {"jobId": 11, "req": {"input_path": clip, "language": "en"}})
        self.assertEqual(srt, os.path.join(self.work, "talk.srt"))
        with open(srt, encoding="utf-8") as f:
            self.assertIn("hello from the fake", f.read())
        self.assertEqual(self.lines_of(11)[0], "Normalizing audio…")
        self.assertIn("Transcribing with whisper.cpp…", self.lines_of(11))

        segments = [{"start": 0, "end": 4, "text": "one"}, {"start": 4.5, "end": 6, "text": "two"},
                    {"start": 9.5, "end": 10, "text": "three"}]
        labels = self.drive.call("video_diarize", {"jobId": 12, "req": {"source_path": clip, "segments": segments}})
        self.assertEqual(labels, {"speakers": ["B", "A", "A"], "count": 2})

        before = len(self.drive.events(PROGRESS))
        self.assertEqual(self.fails("video_diarize", {"jobId": 13, "req": {"source_path": clip, "segments": []}}),
                         "no transcript segments to label")
        self.assertEqual(len(self.drive.events(PROGRESS)), before)
        self.assertEqual(self.fails("video_transcribe", {"jobId": 14, "req": {}}),
                         "invalid args `req` for command `video_transcribe`: missing field `input_path`")


@requires.programs("curl")
class HiggsfieldTest(RenderJobsCase):
    def prepare(self):
        self.served = os.path.join(self.root, "served")
        os.makedirs(self.served)
        self.clip_bytes = bytes(range(256)) * 300
        with open(os.path.join(self.served, "clip.mp4"), "wb") as f:
            f.write(self.clip_bytes)
        handler = functools.partial(QuietHandler, directory=self.served)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        url = f"http://127.0.0.1:{self.server.server_address[1]}/clip.mp4"
        self.drive.env["FAKE_AGENT_ANSWER"] = f"`{url}`,"

    def test_clip_is_generated_and_downloaded(self):
        req = {"cli": "claude", "prompt": "  a paper boat  ", "reference_path": "/w/boat.png", "cwd": self.work}
        path = self.drive.call("higgsfield_generate", {"jobId": 21, "req": req})
        self.assertEqual(os.path.dirname(path), self.work)
        self.assertRegex(os.path.basename(path), r"^higgsfield-\d+\.mp4$")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), self.clip_bytes)
        with open(os.path.join(self.log, "agent.jsonl"), encoding="utf-8") as f:
            runs = [json.loads(line) for line in f]
        self.assertEqual(len(runs), 1)
        argv = runs[0]["argv"]
        self.assertEqual(argv[:4], ["--print", "--output-format", "text", "--allowedTools=mcp__higgsfield__*"])
        self.assertIn("Description: a paper boat\nUse this local image as the input image (image-to-video): "
                      "/w/boat.png\nSteps: (1)", argv[4])
        self.assertEqual(os.path.realpath(runs[0]["cwd"]), os.path.realpath(self.work))
        self.assertEqual(self.lines_of(21), ["Generating with Higgsfield (cloud — this can take a few minutes)…",
                                             "Downloading the clip…"])
        self.assertEqual(self.fails("higgsfield_generate", {"jobId": 22, "req": {**req, "cli": "codex"}}),
                         "Higgsfield generation currently runs via Claude Code — connect it in Settings → AI.")
        self.assertEqual(self.fails("higgsfield_generate", {"jobId": 23, "req": {**req, "cwd": path}}),
                         "open a workspace folder first")


@requires.programs("node", "npm", "npx")
class ProjectRenderTest(RenderJobsCase):
    def test_hyperframes_and_revideo_projects(self):
        hf = os.path.join(self.work, "promo")
        os.makedirs(os.path.join(hf, "node_modules", ".bin"))
        with open(os.path.join(hf, "index.html"), "w") as f:
            f.write("<html></html>")
        tool = os.path.join(hf, "node_modules", ".bin", "hyperframes")
        with open(tool, "w") as f:
            f.write(HYPERFRAMES_TOOL)
        os.chmod(tool, stat.S_IRWXU)
        self.assertEqual(self.drive.call("hyperframes_render", {"jobId": 31, "req": {"dir": hf}}),
                         os.path.join(hf, "renders", "out.MP4"))
        self.assertIn("rendering composition", self.lines_of(31))

        odd = os.path.join(self.work, "odd")
        os.makedirs(os.path.join(odd, "index.html"))
        self.assertEqual(self.fails("hyperframes_render", {"jobId": 32, "req": {"dir": odd}}),
                         "not a hyperframes project (no index.html in this folder)")

        rv = os.path.join(self.work, "reel")
        os.makedirs(os.path.join(rv, "src"))
        with open(os.path.join(rv, "package.json"), "w") as f:
            json.dump({"name": "reel", "version": "1.0.0", "private": True, "scripts": {"render": "node render.js"}}, f)
        with open(os.path.join(rv, "src", "render.ts"), "w") as f:
            f.write("// rendered by render.js here\n")
        with open(os.path.join(rv, "render.js"), "w") as f:
            f.write(RENDER_SCRIPT)
        self.assertEqual(self.drive.call("revideo_render", {"jobId": 33, "dir": rv}),
                         os.path.join(rv, "out", "video.mp4"))
        lines = self.lines_of(33)
        self.assertIn("Installing dependencies (first render downloads Chromium — this takes a few minutes)…", lines)
        self.assertIn("Rendered video to out/video.mp4", lines)
        os.makedirs(os.path.join(rv, "node_modules"), exist_ok=True)
        self.assertEqual(self.drive.call("revideo_render", {"jobId": 34, "dir": rv}),
                         os.path.join(rv, "out", "video.mp4"))
        self.assertEqual(self.lines_of(34)[0], "Rendering…")

        with open(os.path.join(rv, "fail.flag"), "w") as f:
            f.write("")
        self.assertEqual(self.fails("revideo_render", {"jobId": 35, "dir": rv}),
                         "npm run render exited 5 — " + " · ".join(f"problem {i}" for i in range(3, 9)))


if __name__ == "__main__":
    unittest.main()
