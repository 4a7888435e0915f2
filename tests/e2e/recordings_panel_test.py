#!/usr/bin/env python3
"""The Recordings panel in the real GTK window: a workspace with two memos beside a document (one
with minutes and a summary holding an action section), opened from its status-line button; both
rows with their status and document, an action item ticked into the summary file, an espeak-ng
mp3 imported through the Import button with its progress bar, and a route suggestion against the
fake OpenAI-compatible endpoint offering a move to the other recent workspace. A screenshot goes
to CORVANE_RECORDINGS_SHOTS_DIR (default /tmp/shots-53) to be looked at."""

import base64
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import SOURCE_DIR, CommandFailed  # noqa: E402
import requires  # noqa: E402
from viewer_util import ViewerTestCase  # noqa: E402

SHOTS = os.environ.get("CORVANE_RECORDINGS_SHOTS_DIR", "/tmp/shots-53")
FAKE = os.path.join(SOURCE_DIR, "tests", "support", "fake_openai_server.py")
WAIT = 120.0
SUMMARY = "# 요약\n\n## Action items\n- [ ] Send the deck\n- [x] Book the room\n\n## Notes\n- [ ] not an item\n"
# The fake endpoint echoes the last user text, so the minutes carry the model's answer.
MINUTES = '# Minutes\n\nThe launch plan.\n{"index": 0, "confidence": 0.8, "reason": "출시 계획"}\n'
# Every value the import bar is given, however briefly.
WATCH_BAR = ("(window.__bar = [], new MutationObserver((records) => { for (const r of records)"
             " if (r.attributeName === 'aria-valuenow') window.__bar.push(r.target.getAttribute('aria-valuenow')); })"
             ".observe(document.querySelector('.recordings-progress'), {attributes: true}), null)")


def speak(path, words):
    wav = path + ".wav"
    subprocess.run(["espeak-ng", "-w", wav, words], check=True, capture_output=True, timeout=120)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav, path], check=True,
                   capture_output=True, timeout=120)
    os.remove(wav)


@requires.programs("xvfb-run", "ffmpeg", "ffprobe", "espeak-ng")
class RecordingsPanel(ViewerTestCase):
    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.root, "requests.jsonl")
        self.fake = subprocess.Popen([sys.executable, FAKE, self.log], stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.fake.stdout.close)
        self.addCleanup(self.fake.wait, 30)
        self.addCleanup(self.fake.terminate)
        self.port = int(self.fake.stdout.readline())

    def page(self, script, label="main"):
        """The value of the expression `script`, carried as JSON text: WebKit can refuse to hand back a completion
        value it cannot serialise ("Unsupported result type"), while a string always comes back.
        A read that meets that refusal (a page busy re-rendering) is asked again."""
        wrapped = f"(() => {{ const v = ({script}); return v === undefined ? 'null' : JSON.stringify(v); }})()"
        for attempt in range(3):
            try:
                text = self.eval(wrapped, label)
                break
            except CommandFailed as e:
                if "Unsupported result type" not in e.text or attempt == 2:
                    raise
        return json.loads(text) if isinstance(text, str) else text

    def rows(self):
        return self.page("[...document.querySelectorAll('.recordings-list .recordings-row-button')].map(b =>"
                         " [b.querySelector('.recordings-title').textContent, b.querySelector('.recordings-badge').textContent,"
                         " b.querySelector('.recordings-meta').textContent])")

    def click(self, selector):
        self.assertTrue(self.page(f"(() => {{ const b = document.querySelector({json.dumps(selector)}); if (!b) return false;"
                                  " b.click(); return true; })()"), selector)

    def test_rows_action_items_import_and_route_suggestion(self):
        other = self.workspace("launch", {"README.md": "# Launch\n"})
        folder = self.workspace("ws", {"docs/plan.md": "# Plan\n"})
        voice = os.path.join(folder, "docs", ".corvane-voice")
        os.makedirs(voice)
        older = os.path.join(voice, "2025-03-01_09-00_plan.m4a")
        newer = os.path.join(voice, "2025-03-02_10-30_plan.m4a")
        speak(older, "the quarterly budget meeting")
        shutil.copy(older, newer)
        with open(older + ".transcript.json", "w") as f:
            json.dump({"text": "The quarterly budget meeting"}, f)
        with open(os.path.join(voice, "2025-03-02_10-30_plan.minutes.md"), "w") as f:
            f.write(MINUTES)
        summary = os.path.join(voice, "2025-03-02_10-30_plan.summary.md")
        with open(summary, "w") as f:
            f.write(SUMMARY)
        mp3 = os.path.join(self.root, "Weekly sync.mp3")
        speak(mp3, "hello from the weekly sync, this is a slightly longer recording to import")

        # The workspace reopens at start; the other one is a recent one, so the recording has
        # somewhere to go.
        os.makedirs(os.path.join(self.home, ".corvane"), exist_ok=True)
        with open(os.path.join(self.home, ".corvane", "recent.json"), "w") as f:
            json.dump([{"name": "ws", "path": folder, "lastAccessedAt": "2025-03-02T00:00:00Z"},
                       {"name": "launch", "path": other, "lastAccessedAt": "2025-03-01T00:00:00Z"}], f)
        self.start()
        self.page("(localStorage.setItem('corvane.chat.endpoint', JSON.stringify({presetId: 'custom',"
                  f" endpoint: 'http://127.0.0.1:{self.port}/v1', model: 'fake-model'}})), null)")
        self.wait_workspace_open(folder)

        self.click("#toggle-recordings-library")
        self.wait_until(lambda: len(self.rows() or []) == 2, "both recordings listed", timeout=WAIT)
        rows = self.rows()
        self.assertEqual([(title, status) for title, status, _ in rows], [("plan", "done"), ("plan", "transcribed")])
        for _, _, meta in rows:
            self.assertIn("plan.md", meta)
            self.assertRegex(meta, r"\d:\d\d")

        # An action item ticked in the panel is ticked in the summary file.
        self.click("[data-tab='actions']")
        self.wait_for("document.querySelectorAll('.recordings-action').length", 2, timeout=WAIT)
        self.assertEqual(self.page("[...document.querySelectorAll('.recordings-action-text')].map(n => n.textContent)"),
                         ["Send the deck", "Book the room"])
        self.page("(() => { const b = document.querySelector('.recordings-tick'); b.checked = true;"
                  " b.dispatchEvent(new Event('change')); })()")

        def ticked():
            with open(summary, encoding="utf-8") as f:
                return f.read() == SUMMARY.replace("- [ ] Send", "- [x] Send")

        self.wait_until(ticked, "the ticked line in the summary", timeout=WAIT)
        self.wait_for("document.querySelectorAll('.recordings-action.done').length", 2, timeout=WAIT)
        self.snapshot_to("recordings-actions")

        # An mp3 imported through the Import button, its bar running to the end.
        self.click("[data-tab='recordings']")
        self.wait_until(lambda: len(self.rows() or []) == 2, "the list again", timeout=WAIT)
        self.page(WATCH_BAR)
        self.drive.shell("dialog_answer", {"paths": [mp3]})
        self.click(".recordings-import")
        self.wait_until(lambda: len(self.rows() or []) == 3, "the imported recording listed", timeout=WAIT)
        self.assertTrue(self.page("document.querySelector('.recordings-status').textContent").startswith("Imported "))
        bar = self.page("window.__bar")
        self.assertEqual(bar[-1], "100", bar)
        self.assertTrue(self.page("document.querySelector('.recordings-progress').hidden"))
        imported = [name for name in os.listdir(os.path.join(folder, ".corvane-voice")) if name.endswith("_Weekly sync.m4a")]
        self.assertEqual(len(imported), 1)

        # A route suggestion for the recording with minutes offers the other workspace.
        self.click(f".recordings-row[data-path={json.dumps(newer)}] .recordings-row-button")
        self.wait_until(lambda: self.page("!!document.querySelector('.recordings-suggest')"), "the detail", timeout=WAIT)
        # The minutes through the viewer's Markdown renderer.
        self.wait_for("(document.querySelector('.recordings-text.minutes .recordings-markdown h1') || {}).textContent"
                      " || null", "Minutes", timeout=WAIT)
        self.click(".recordings-suggest")
        self.wait_for("(document.querySelector('.recordings-offer span') || {}).textContent || null",
                      "Belongs to launch (80%): 출시 계획", timeout=WAIT)
        with open(self.log, encoding="utf-8") as f:
            sent = [json.loads(line) for line in f if line.strip()]
        self.assertEqual(len(sent), 1)
        self.assertTrue(sent[0]["body"]["messages"][1]["content"].startswith("후보 워크스페이스:\n0: launch\n\n회의 전사:\n\n"))
        self.snapshot_to("recordings-panel")

    def snapshot_to(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        png = base64.b64decode(self.drive.shell("snapshot", {"label": "main"}))
        with open(os.path.join(SHOTS, f"{name}.png"), "wb") as f:
            f.write(png)


if __name__ == "__main__":
    unittest.main()
