#!/usr/bin/env python3
"""The video editing panels in the real GTK window under Xvfb and openbox, on clips ffmpeg makes
in the test. From the video view's "Edit…" a person adds a cut (2–4 s) and a caption, renders,
watches the job's lines in the strip and gets the edited copy in a tab; the cards come back after
the video is closed and opened again; Cancel stops a long render and the strip says so. Edit ▸
Video Edit ▸ "MoviePy edit" opens the script panel, whose failing script's traceback arrives line
by line; "Auto-clean (silences)" opens the card editor instead of a "not available" notice.
MoviePy is a stand-in environment under the test's HOME (Debian has no MoviePy): a wrapper of
Debian's python3 with a minimal "moviepy" package on its module path, so the script runner, its
process group and its progress lines are the real ones. Screenshots of both panels go to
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
from docs_util import DocsTestCase, ffmpeg, png_size  # noqa: E402
from viewer_util import needs_desktop_tools  # noqa: E402

# Renders on a busy two-core machine take their time.
WAIT = 240.0

# Everything the strip showed, however briefly: its states, every line (the log's too) and error.
WATCH_STRIP = watch_strip("states", "lines", "errors", "titles", lines=".job-strip-log li, .job-strip-lines li")

PANEL = "document.getElementById('video-edit')"
MOVIEPY = "document.getElementById('moviepy')"

RAISING_SCRIPT = "import sys\n\n\ndef fail():\n    raise ValueError('boom from the test script')\n\n\nfail()\n"


def js(value):
    return json.dumps(value)


def duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=60, check=True).stdout
    return float(out.strip())


@needs_desktop_tools
@requires.programs("ffmpeg", "ffprobe", "python3")
class VideoEditWindow(DocsTestCase):
    def setUp(self):
        super().setUp()
        self.stand_in_moviepy()

    def stand_in_moviepy(self):
        """~/.corvane/venvs/moviepy/bin/python: Debian's python3 with a "moviepy" that imports."""
        modules = os.path.join(self.root, "moviepy-modules")
        os.makedirs(os.path.join(modules, "moviepy"))
        with open(os.path.join(modules, "moviepy", "__init__.py"), "w") as f:
            f.write("__version__ = '0.0.1'\n")
        bin_dir = os.path.join(self.home, ".corvane", "venvs", "moviepy", "bin")
        os.makedirs(bin_dir)
        python = os.path.join(bin_dir, "python")
        with open(python, "w") as f:
            f.write(f"#!/bin/sh\nPYTHONPATH={modules} exec /usr/bin/python3 \"$@\"\n")
        os.chmod(python, stat.S_IRWXU)

    # --- the page ---------------------------------------------------------------------------

    def panel(self, expression):
        return self.eval(f"(() => {{ const p = {PANEL}; if (!p) return null; return ({expression}); }})()")

    def wait_panel(self, expression, what, timeout=WAIT):
        return self.wait_until(lambda: self.panel(expression), what, timeout=timeout)

    def strip(self):
        return self.eval("window.__strip")

    def strip_state(self):
        return self.eval("(() => { const s = document.getElementById('job-strip');"
                         " return s && !s.hidden ? s.dataset.state : null; })()")

    def close_strip(self):
        self.eval("document.getElementById('job-strip-close')?.click(); null")

    def open_clip(self, path):
        self.open_file(path)
        name = os.path.basename(path)
        self.wait_view(f"v.dataset.playable === 'true' && v.dataset.path.endsWith({js('/' + name)})", f"{name} loaded")

    def add_card(self, kind):
        before = self.panel("p.querySelectorAll('.vedit-card').length")
        self.panel(f"(() => {{ p.querySelector('.vedit-add-kind').value = {js(kind)};"
                   " p.querySelector('.vedit-add').click(); return true; })()")
        self.wait_panel(f"p.querySelectorAll('.vedit-card').length === {before + 1}", f"the {kind} card")
        return f".vedit-card:nth-child({before + 1})"

    def set_field(self, card, field, value):
        self.panel(f"(() => {{ const n = p.querySelector({js(card + ' ' + field)}); n.value = {js(value)};"
                   " n.dispatchEvent(new Event('change')); return true; })()")

    def recipe(self, folder, stem):
        path = os.path.join(folder, ".corvane", "edits", f"{stem}.json")
        try:
            return self.read_json(path)
        except (OSError, ValueError):
            return None

    # --- the cases --------------------------------------------------------------------------

    def test_cards_render_come_back_and_cancel(self):
        folder = self.open_workspace("Edits")
        clip = os.path.join(folder, "clip.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=6", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=6", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
               "-shortest", clip)
        self.eval(WATCH_STRIP)
        self.open_clip(clip)

        # The card editor from the video view's tools row.
        self.view("v.querySelector('.cv-video-edit').click()")
        self.wait_panel(f"p.dataset.loaded === 'true' && p.dataset.source === {js(clip)}", "the card editor on the clip")
        self.assertEqual(self.panel("p.querySelectorAll('.vedit-card').length"), 0)

        cut = self.add_card("cut")
        self.set_field(cut, ".vedit-start", "2")
        self.set_field(cut, ".vedit-end", "4")
        caption = self.add_card("caption")
        self.set_field(caption, ".vedit-start", "0.5")
        self.set_field(caption, ".vedit-end", "1.5")
        self.set_field(caption, ".vedit-text", "Hello from the card")

        def saved():
            recipe = self.recipe(folder, "clip")
            cards = recipe and recipe.get("cards")
            return cards if cards and len(cards) == 2 and "png" in (cards[1].get("params") or {}) else None
        cards = self.wait_until(saved, "the recipe with the cut and the drawn caption", timeout=WAIT)
        self.assertEqual([c["kind"] for c in cards], ["cut", "caption"])
        self.assertEqual((cards[0]["params"]["start"], cards[0]["params"]["end"]), (2, 4))
        png = cards[1]["params"]["png"]
        self.assertEqual(png, os.path.join(folder, ".corvane", "edits", "assets", f"{cards[1]['id']}.png"))
        # Drawn for the clip's own frame: a strip of text, never wider or taller than the frame.
        width, height = png_size(png)
        self.assertTrue(0 < width <= 320 and 0 < height < 240, (width, height))
        self.settle()
        self.snapshot("video-edit-panel")

        # Render: the job's lines in the strip, the edited copy in a tab, 2 s shorter.
        self.panel("p.querySelector('#vedit-render').click()")
        self.wait_until(lambda: self.strip_state() in ("done", "failed", "cancelled") and self.strip_state(),
                        "the render's end", timeout=WAIT)
        strip = self.strip()
        self.assertEqual(self.strip_state(), "done", strip)
        self.assertIn("running", strip["states"])
        self.assertTrue(strip["lines"], strip)
        self.assertEqual(strip["titles"], ["Render clip.mp4"])
        edited = os.path.join(folder, "clip_edit.mp4")
        self.wait_until(lambda: "clip_edit.mp4" in self.tab_titles(), "the edited copy in a tab")
        self.assertAlmostEqual(duration(edited), 4.0, delta=0.15)
        self.assertEqual(self.panel("p.querySelector('.vedit-status').textContent"), f"Written → {edited}")
        self.settle()
        self.snapshot("video-edit-rendered")
        self.close_strip()

        # The cards come back when the editor and the video's tabs are closed and opened again.
        self.eval("document.querySelector('.dock-close[data-panel=VideoEditPanel]').click(); null")
        self.wait_until(lambda: self.panel("true") is None, "the card editor closed")
        while self.tab_titles():
            count = len(self.tab_titles())
            self.choose("close_tab")
            self.wait_until(lambda: len(self.tab_titles()) < count, "a tab closed")
        self.open_clip(clip)
        self.view("v.querySelector('.cv-video-edit').click()")
        self.wait_panel(f"p.dataset.loaded === 'true' && p.dataset.source === {js(clip)}", "the card editor again")
        self.assertEqual(self.panel("[...p.querySelectorAll('.vedit-card')].map(c => c.dataset.kind)"), ["cut", "caption"])
        self.assertEqual(self.panel("p.querySelector('.vedit-card .vedit-end').value"), "4")

        # A long render, cancelled from the strip.
        long_clip = os.path.join(folder, "long.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=240", "-f", "lavfi", "-i",
               "sine=frequency=330:duration=240", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
               "-c:a", "aac", "-shortest", long_clip)
        self.open_clip(long_clip)
        # The open editor follows the video in front.
        self.wait_panel(f"p.dataset.loaded === 'true' && p.dataset.source === {js(long_clip)}", "the editor on the long clip")
        self.add_card("fade")
        self.wait_until(lambda: (self.recipe(folder, "long") or {}).get("cards"), "the long clip's recipe")
        self.eval("window.__strip.lines = []; window.__strip.states = []; null")
        self.panel("p.querySelector('#vedit-render').click()")
        self.wait_until(lambda: self.strip_state() == "running" and self.strip()["lines"], "the long render under way")
        self.eval("document.getElementById('job-strip-cancel').click(); null")
        self.wait_until(lambda: self.strip_state() in ("done", "failed", "cancelled") and self.strip_state(),
                        "the long render's end", timeout=WAIT)
        self.assertEqual(self.strip_state(), "cancelled", self.strip())
        self.assertEqual(self.eval("document.querySelector('#job-strip .job-strip-state').textContent"), "cancelled")
        self.assertEqual(self.panel("p.querySelector('.vedit-status').textContent"), "Cancelled")
        self.assertFalse(self.panel("p.querySelector('.vedit-editor').disabled"))
        self.assertNotIn("long_edit.mp4", self.tab_titles())

    def test_script_traceback_and_the_menu_items(self):
        folder = self.open_workspace("Scripts")
        clip = os.path.join(folder, "talk.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
               "-shortest", clip)
        self.eval(WATCH_STRIP)
        self.watch_notices()
        self.open_clip(clip)

        # Edit ▸ Video Edit ▸ MoviePy edit: the script panel on the video in front.
        self.choose("video_moviepy")
        self.wait_until(lambda: self.eval(f"{MOVIEPY}?.dataset.loaded === 'true' && {MOVIEPY}.dataset.source"),
                        "the script panel on the clip", timeout=WAIT)
        self.assertEqual(self.eval(f"{MOVIEPY}.dataset.source"), clip)
        self.assertIn("sys.argv[1]", self.eval(f"{MOVIEPY}.querySelector('.moviepy-script').value"))
        self.eval(f"(() => {{ const a = {MOVIEPY}.querySelector('.moviepy-script'); a.value = {js(RAISING_SCRIPT)};"
                  " a.dispatchEvent(new Event('input')); })(); null")
        self.eval(f"{MOVIEPY}.querySelector('#moviepy-run').click(); null")
        self.wait_until(lambda: self.strip_state() in ("done", "failed", "cancelled") and self.strip_state(),
                        "the script's end", timeout=WAIT)
        strip = self.strip()
        self.assertEqual(self.strip_state(), "failed", strip)
        self.assertEqual(strip["errors"], ["moviepy script exited 1"])
        # The traceback, line by line.
        self.assertIn("Traceback (most recent call last):", strip["lines"])
        self.assertIn("ValueError: boom from the test script", strip["lines"])
        frames = [line for line in strip["lines"] if line.startswith("File ")]
        self.assertGreaterEqual(len(frames), 2, strip["lines"])
        # The script lies beside the video, as it ran.
        with open(os.path.join(folder, "talk_movie.py"), encoding="utf-8") as f:
            self.assertEqual(f.read(), RAISING_SCRIPT)
        self.settle()
        self.snapshot("moviepy-panel")
        self.close_strip()

        # Edit ▸ Video Edit ▸ Auto-clean (silences): the card editor opens and takes the clean-up.
        self.choose("video_autoclean")
        self.wait_panel(f"p.dataset.loaded === 'true' && p.dataset.source === {js(clip)}", "the card editor on the clip")
        # Whichever way the clean-up goes (auto-editor may be missing here), it ends.
        self.wait_until(lambda: self.panel("p.dataset.busy === '' && p.querySelector('.vedit-status').textContent"),
                        "the clean-up's answer", timeout=WAIT)
        self.assertFalse([n for n in self.seen_notices() if "not available" in n], self.seen_notices())
        self.settle()
        self.snapshot("video-edit-autoclean")


if __name__ == "__main__":
    unittest.main()
