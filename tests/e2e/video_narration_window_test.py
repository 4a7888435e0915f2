#!/usr/bin/env python3
"""The transcript editor, the narration panel and "Render MP4" in the real GTK window under Xvfb
and openbox. A clip of an espeak-ng dialogue gets its captions from Edit ▸ Video Edit ▸ "Generate
captions" (the recording faster-whisper stand-in of tests/fake-tools writes the dialogue's own
SRT); the person strikes the second line, "Cut" opens the shorter copy, "Label speakers" runs the
local speaker route on its stand-in and "Dub" speaks the transcript into a copy of the video.
Edit ▸ Video Edit ▸ "Narrate (TTS)" narrates a typed text with an espeak-ng voice into the
video. The file tree's "Render MP4" on a HyperFrames project (its own hyperframes command is a
test script) follows the render in a notice and opens the MP4. Screenshots of both panels go to
CORVANE_SHOTS_DIR (default /tmp/shots)."""

import json
import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from strip_watch import watch_strip  # noqa: E402
import requires  # noqa: E402
from docs_util import DocsTestCase, ffmpeg  # noqa: E402
from drive_util import SOURCE_DIR  # noqa: E402
from speaker_fixtures import VOICES, install_local_diarizer, spoken_dialogue  # noqa: E402
from viewer_util import needs_desktop_tools  # noqa: E402

# Transcription, speaker labels, dubs and encodes on a busy two-core machine take their time.
WAIT = 300.0

FAKE_WHISPER = os.path.join(SOURCE_DIR, "tests", "fake-tools", "recording", "faster")

WATCH_STRIP = watch_strip("states", "lines", "errors", "titles", lines=".job-strip-log li, .job-strip-lines li")

TRANSCRIPT = "document.getElementById('transcript-edit')"
NARRATE = "document.getElementById('narrate')"

HYPERFRAMES = """#!/bin/sh
# The project's own HyperFrames command: says what it does and writes its render.
[ "$1" = render ] || { echo "unexpected arguments: $*" >&2; exit 2; }
echo "Bundling composition"
# A project holding "slow" renders until it is stopped.
if [ -e slow ]; then echo "Rendering frames 0/2 (slow)"; exec sleep 600; fi
echo "Rendering frames 1/2"
mkdir -p renders
cp '{source}' renders/out.MP4
echo "Rendered renders/out.MP4"
"""


def js(value):
    return json.dumps(value)


def probe(path, entries, stream=None):
    args = ["ffprobe", "-v", "error", "-show_entries", entries, "-of", "json", path]
    if stream:
        args[3:3] = ["-select_streams", stream]
    return json.loads(subprocess.run(args, capture_output=True, text=True, timeout=60, check=True).stdout)


def duration(path):
    return float(probe(path, "format=duration")["format"]["duration"])


def srt_stamp(seconds):
    ms = int(round(seconds * 1000))
    return f"{ms // 3600000:02d}:{ms // 60000 % 60:02d}:{ms // 1000 % 60:02d},{ms % 1000:03d}"


@needs_desktop_tools
@requires.programs("espeak-ng", "sox", "ffmpeg", "ffprobe", "python3", "f2py3", "npm")
class VideoNarrationWindow(DocsTestCase):
    def setUp(self):
        super().setUp()
        os.makedirs(self.home, exist_ok=True)
        self.scratch = os.path.join(self.root, "scratch")
        os.makedirs(self.scratch)

    def begin(self, name, files=None):
        # The dialogue's own lines are what the transcription stand-in answers.
        audio = os.path.join(self.scratch, "dialogue.wav")
        _, self.cues = spoken_dialogue(self.scratch, audio, pause=1.0)
        plan = os.path.join(self.scratch, "plan.srt")
        with open(plan, "w", encoding="utf-8") as f:
            f.write("".join(f"{i + 1}\n{srt_stamp(a)} --> {srt_stamp(b)}\n{text}\n\n" for i, (a, b, text) in enumerate(self.cues)))
        install_local_diarizer({"HOME": self.home}, self.scratch)
        folder = self.workspace(name, files or {})
        self.clip = os.path.join(folder, "talk.mp4")
        length = duration(audio)
        ffmpeg("-f", "lavfi", "-i", f"testsrc2=size=320x240:rate=25:duration={length:.3f}", "-i", audio,
               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", self.clip)
        self.start(env={
            "PATH": FAKE_WHISPER + os.pathsep + os.environ.get("PATH", ""),
            "FAKE_WHISPER_SRT": plan,
            "CORVANE_DIARIZE_BACKEND": None,
            "CORVANE_PYANNOTE_TOKEN": None,
        })
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)
        self.eval(WATCH_STRIP)
        self.watch_notices()
        return folder

    # --- the page ---------------------------------------------------------------------------

    def panel(self, which, expression):
        return self.eval(f"(() => {{ const p = {which}; if (!p) return null; return ({expression}); }})()")

    def wait_panel(self, which, expression, what, timeout=WAIT):
        return self.wait_until(lambda: self.panel(which, expression), what, timeout=timeout)

    def strip(self):
        return self.eval("window.__strip")

    def strip_state(self):
        return self.eval("(() => { const s = document.getElementById('job-strip');"
                         " return s && !s.hidden ? s.dataset.state : null; })()")

    def run_job(self, which, selector, what):
        """Clicks a panel's job button and waits for the job's end in the strip."""
        self.eval("window.__strip.states = []; window.__strip.lines = []; window.__strip.errors = [];"
                  " document.getElementById('job-strip-close')?.click(); null")
        self.panel(which, f"(p.querySelector({js(selector)}).click(), true)")
        self.wait_until(lambda: "running" in self.strip()["states"] and self.strip_state() in ("done", "failed", "cancelled"),
                        f"the end of {what}", timeout=WAIT)
        self.assertEqual(self.strip_state(), "done", (what, self.strip()))

    def open_clip(self, path):
        self.open_file(path)
        name = os.path.basename(path)
        self.wait_view(f"v.dataset.playable === 'true' && v.dataset.path.endsWith({js('/' + name)})", f"{name} loaded")

    def wait_tab(self, name):
        self.wait_until(lambda: name in self.tab_titles(), f"{name} in a tab", timeout=WAIT)

    # --- the cases --------------------------------------------------------------------------

    def test_captions_cut_speakers_and_dub(self):
        folder = self.begin("Talk")
        self.open_clip(self.clip)

        # Edit ▸ Video Edit ▸ Generate captions: the editor opens under the video and transcribes it.
        self.choose("video_generate_captions")
        count = len(VOICES)
        self.wait_panel(TRANSCRIPT, f"p.dataset.source === {js(self.clip)} && p.dataset.lines === '{count}'",
                        "the transcript of the clip")
        self.assertEqual(self.strip()["titles"][-1], "Captions of talk.mp4")
        self.assertEqual(self.panel(TRANSCRIPT, "[...p.querySelectorAll('.tedit-text')].map(t => t.textContent)"),
                         [text for _, _, text in self.cues])
        self.assertTrue(os.path.isfile(os.path.join(folder, "talk.srt")))
        # The subtitles are read by the editor, not opened as a file.
        self.assertNotIn("talk.srt", self.tab_titles())

        # A line seeks the video.
        self.panel(TRANSCRIPT, "(p.querySelector('.tedit-line[data-index=\"2\"] .tedit-time').click(), true)")
        start = self.cues[2][0]
        self.wait_view(f"Math.abs(v.querySelector('video').currentTime - {start}) < 0.3", "the video at the third line")

        # Strike the second line and cut: the copy is shorter by about that line.
        self.panel(TRANSCRIPT, "(p.querySelector('.tedit-line[data-index=\"1\"] .tedit-strike').click(), true)")
        self.assertEqual(self.panel(TRANSCRIPT, "p.querySelector('.tedit-line[data-index=\"1\"]').dataset.struck"), "true")
        kept = json.loads(self.panel(TRANSCRIPT, "p.dataset.kept"))
        self.assertEqual(len(kept), 2, kept)
        self.assertAlmostEqual(kept[0]["end"], self.cues[0][1], delta=0.002)
        self.assertAlmostEqual(kept[1]["start"], self.cues[2][0], delta=0.002)
        self.run_job(TRANSCRIPT, "#tedit-cut", "the cut")
        self.wait_tab("talk_edited.mp4")
        cut = os.path.join(folder, "talk_edited.mp4")
        expected = sum(r["end"] - r["start"] for r in kept)
        self.assertAlmostEqual(duration(cut), expected, delta=0.4)
        self.assertLess(duration(cut), duration(self.clip) - 2.0)
        # The editor stays on the source while its own copy is in front.
        self.assertEqual(self.panel(TRANSCRIPT, "p.dataset.source"), self.clip)
        self.settle()
        self.snapshot("transcript-panel")

        # Label speakers: the two voices take turns.
        self.run_job(TRANSCRIPT, "#tedit-speakers", "the speaker labels")
        letters = self.panel(TRANSCRIPT, "[...p.querySelectorAll('.tedit-line')].map(l => l.dataset.speaker || null)")
        self.assertEqual(len(set(letters[0::2])), 1, letters)
        self.assertEqual(len(set(letters[1::2])), 1, letters)
        self.assertEqual(sorted({letters[0], letters[1]}), ["A", "B"], letters)
        self.assertEqual(self.panel(TRANSCRIPT, "[...p.querySelectorAll('.tedit-voice')].map(s => s.dataset.speaker)"),
                         [letters[0], letters[1], ""])
        self.settle()
        self.snapshot("transcript-panel-speakers")

        # Dub into the video with a voice per speaker.
        self.panel(TRANSCRIPT, "(() => { const s = [...p.querySelectorAll('.tedit-voice')];"
                               " for (const [i, voice] of [[0, 'en-us'], [1, 'en-gb']]) {"
                               "   const o = [...s[i].options].find(o => o.value === voice);"
                               "   if (o) { s[i].value = o.value; s[i].dispatchEvent(new Event('change')); } }"
                               " return true; })()")
        self.run_job(TRANSCRIPT, "#tedit-dub", "the dub")
        self.wait_tab("talk_dubbed.mp4")
        dubbed = os.path.join(folder, "talk_dubbed.mp4")
        streams = probe(dubbed, "stream=codec_type,codec_name")["streams"]
        self.assertEqual(sorted(s["codec_type"] for s in streams), ["audio", "video"], streams)
        self.assertIn("Fitting to the timeline…", self.strip()["lines"])

    def test_narration_into_the_video(self):
        folder = self.begin("Narrated")
        self.open_clip(self.clip)

        # Edit ▸ Video Edit ▸ Narrate (TTS): the panel beside the video, with espeak-ng's voices.
        self.choose("video_narrate")
        self.wait_panel(NARRATE, f"p.dataset.loaded === 'true' && p.dataset.source === {js(self.clip)}", "the narration panel")
        voices = self.panel(NARRATE, "[...p.querySelectorAll('.narr-voice option')].map(o => o.value)")
        self.assertIn("en-us", voices)
        self.panel(NARRATE, "(() => { const a = p.querySelector('.narr-text');"
                            f" a.value = {js('This narration was typed into the panel.')};"
                            " p.querySelector('.narr-voice').value = 'en-us'; return true; })()")
        self.settle()
        self.snapshot("narrate-panel")
        self.run_job(NARRATE, "#narr-run", "the narration")
        self.wait_tab("talk_narrated.mp4")
        narrated = os.path.join(folder, "talk_narrated.mp4")
        self.assertEqual(self.panel(NARRATE, "p.querySelector('.narr-status').textContent"), f"Written → {narrated}")
        self.assertIn("Synthesizing voice…", self.strip()["lines"])
        # The picture is the source's, the only sound the narration.
        source_video = probe(self.clip, "stream=codec_name,nb_frames", "v:0")["streams"][0]
        narrated_video = probe(narrated, "stream=codec_name,nb_frames", "v:0")["streams"][0]
        self.assertEqual(narrated_video["codec_name"], source_video["codec_name"])
        audio = probe(narrated, "stream=codec_name", "a")["streams"]
        self.assertEqual([s["codec_name"] for s in audio], ["aac"])
        self.settle()
        self.snapshot("narrate-panel-done")

    def test_render_mp4_of_a_hyperframes_project(self):
        folder = self.begin("Frames", {"index.html": "<!doctype html><title>Intro</title><p>Intro</p>\n",
                                       "package.json": '{"name": "intro", "version": "1.0.0", "private": true}\n'})
        movie = os.path.join(self.scratch, "movie.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", movie)
        bin_dir = os.path.join(folder, "node_modules", ".bin")
        os.makedirs(bin_dir)
        tool = os.path.join(bin_dir, "hyperframes")
        with open(tool, "w") as f:
            f.write(HYPERFRAMES.replace("{source}", movie))
        os.chmod(tool, stat.S_IRWXU)

        index = os.path.join(folder, "index.html")

        def render():
            self.eval("(() => { const r = [...document.querySelectorAll('.tree-row[data-path]')].find(r => r.dataset.path === %s);"
                      " r.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 40, clientY: 40})); })(); null" % js(index))
            self.wait_until(lambda: self.eval("[...document.querySelectorAll('.context-item')].some(i => i.textContent === 'Render MP4')"),
                            "the Render MP4 item")
            self.eval("[...document.querySelectorAll('.context-item')].find(i => i.textContent === 'Render MP4').click(); null")

        # A render that takes its time: its newest line in the notice, and the notice's Cancel stops it.
        slow = os.path.join(folder, "slow")
        with open(slow, "w") as f:
            f.write("")
        render()
        line = "Frames: Rendering frames 0/2 (slow)"
        self.wait_until(lambda: line in self.notices(), "the render's newest line in its notice", timeout=WAIT)
        self.assertEqual(self.eval("[...document.querySelectorAll('.notice')].filter(n => n.querySelector('.notice-text').textContent"
                                   f" === {js(line)}).map(n => n.querySelector('.notice-action')?.textContent)"), ["Cancel"])
        self.assertNotIn("Frames: Bundling composition", self.notices())
        self.settle()
        self.snapshot("render-mp4-notice")
        self.eval("[...document.querySelectorAll('.notice')].find(n => n.querySelector('.notice-text').textContent"
                  f" === {js(line)}).querySelector('.notice-action').click(); null")
        self.wait_until(lambda: "Render of Frames cancelled" in self.notices(), "the cancelled render's notice", timeout=WAIT)
        self.assertFalse(os.path.exists(os.path.join(folder, "renders")))
        os.remove(slow)

        render()
        self.wait_tab("out.MP4")
        seen = self.seen_notices()
        self.assertIn("Rendering Frames…", seen)
        self.assertIn("Frames: Rendered renders/out.MP4", seen)
        self.assertIn("Rendered → out.MP4", seen)
        with open(os.path.join(folder, "renders", "out.MP4"), "rb") as a, open(movie, "rb") as b:
            self.assertEqual(a.read(), b.read())
        # A file that is no project offers no render.
        self.eval("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); null")
        package = os.path.join(folder, "package.json")
        self.eval("(() => { const r = [...document.querySelectorAll('.tree-row[data-path]')].find(r => r.dataset.path === %s);"
                  " r.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 40, clientY: 60})); })(); null" % js(package))
        self.wait_until(lambda: self.eval("document.querySelectorAll('.context-item').length > 0"), "the tree's menu on package.json")
        self.assertFalse(self.eval("[...document.querySelectorAll('.context-item')].some(i => i.textContent === 'Render MP4')"))

    def test_render_mp4_of_a_revideo_project(self):
        movie = os.path.join(self.scratch, "movie.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", movie)
        # The project's render script writes its video and says where; its dependencies are in place.
        render_js = ("const fs = require('fs');\n"
                     "fs.mkdirSync('out', { recursive: true });\n"
                     f"fs.copyFileSync({js(movie)}, 'out/video.mp4');\n"
                     "console.log('Rendered video to out/video.mp4');\n")
        folder = self.begin("Promo", {
            "package.json": '{"name": "promo", "version": "1.0.0", "private": true, "scripts": {"render": "node render.js"}}\n',
            "render.js": render_js,
            "src/render.ts": "// renders the project\n",
            "src/project.ts": "export default {};\n",
            "node_modules/": "",
        })
        self.click_row(os.path.join(folder, "src"))
        project = os.path.join(folder, "src", "project.ts")
        self.wait_until(lambda: project in self.eval("[...document.querySelectorAll('.tree-row[data-path]')].map(r => r.dataset.path)"),
                        "src/project.ts in the tree")
        self.eval("(() => { const r = [...document.querySelectorAll('.tree-row[data-path]')].find(r => r.dataset.path === %s);"
                  " r.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 40, clientY: 40})); })(); null" % js(project))
        self.wait_until(lambda: self.eval("[...document.querySelectorAll('.context-item')].some(i => i.textContent === 'Render MP4')"),
                        "the Render MP4 item")
        self.eval("[...document.querySelectorAll('.context-item')].find(i => i.textContent === 'Render MP4').click(); null")
        self.wait_tab("video.mp4")
        seen = self.seen_notices()
        self.assertIn("Promo: Rendering…", seen)
        self.assertIn("Rendered → video.mp4", seen)
        # node_modules was there: no install ran.
        self.assertFalse([n for n in seen if "Installing dependencies" in n], seen)
        with open(os.path.join(folder, "out", "video.mp4"), "rb") as a, open(movie, "rb") as b:
            self.assertEqual(a.read(), b.read())


if __name__ == "__main__":
    unittest.main()
