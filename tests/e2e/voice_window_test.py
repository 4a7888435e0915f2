#!/usr/bin/env python3
"""Voice memos in the real GTK window under Xvfb and openbox, against a private sound daemon
whose microphone hears espeak-ng speech: the status line's button records a memo beside the
open document while the puck shows the time and a moving level at the top right of the
pointer's monitor, opens under the pointer, takes a mark and stops the memo; the tray card
follows the recording and records a workspace memo labelled "memo" itself. Snapshots of the
puck and the card go to CORVANE_VOICE_SHOTS_DIR (default /tmp/shots-49) to be looked at."""

import base64
import json
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

import requires  # noqa: E402
from sound_daemon import SoundDaemon  # noqa: E402
from viewer_util import ViewerTestCase, needs_desktop_tools  # noqa: E402

SHOTS = os.environ.get("CORVANE_VOICE_SHOTS_DIR", "/tmp/shots-49")
WAIT = 60.0
PUCK = "rec-puck"
CARD = "tray-popover"
STAMP = r"\d{4}-\d{2}-\d{2}_\d{2}-\d{2}"
SPEECH = "the quarterly plan needs one more review before friday"


def js(value):
    return json.dumps(value)


@needs_desktop_tools
@requires.programs("pulseaudio", "pactl", "paplay", "espeak-ng", "ffprobe")
class VoiceWindow(ViewerTestCase):
    def setUp(self):
        super().setUp()
        self.sound = SoundDaemon()
        self.addCleanup(self.sound.stop)
        self.right_edge = None  # where the puck's right edge stays once it was placed

    def start_with_sound(self):
        env = self.sound.client_env({})
        self.start(env={"XDG_RUNTIME_DIR": env["XDG_RUNTIME_DIR"], "PULSE_SERVER": env["PULSE_SERVER"]})

    # --- windows and pages ----------------------------------------------------------------------

    def window(self, label):
        return next((w for w in self.drive.shell("windows") if w["label"] == label), None)

    def visible(self, label):
        w = self.window(label)
        return bool(w and w["visible"])

    def page_ready(self, label):
        self.wait_for("document.getElementById('app')?.dataset.ready || null", "true", timeout=WAIT, label=label)

    def shot(self, name, label):
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, f"{name}.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.drive.shell("snapshot", {"label": label})))
        return path

    def status_button(self):
        return self.eval("(() => { const b = document.getElementById('toggle-voice-memo');"
                         " return b ? [b.textContent, b.dataset.state] : null; })()")

    def puck_point(self, element_id):
        """The screen point at the middle of a puck element, or None while the puck's window is
        not where it belongs (a busy window manager may still be moving or growing it)."""
        rect = self.eval(f"(() => {{ const r = document.getElementById({js(element_id)}).getBoundingClientRect();"
                         " return [r.x + r.width / 2, r.y + r.height / 2, r.width]; })()", label=PUCK)
        w = self.window(PUCK)
        if rect[2] == 0 or (self.right_edge is not None and w["outer_x"] + w["outer_w"] != self.right_edge):
            return None
        return round(w["outer_x"] + rect[0]), round(w["outer_y"] + rect[1])

    def click_in_puck(self, element_id, took):
        """A real click on a puck element: the window takes no focus, but its buttons take presses.
        The pointer goes over the element first and the click waits for the puck to be open and in
        place, since the buttons only show under the pointer and the window grows to the left.
        A window that was just hidden nearby (the tray card) may still catch the press on a busy
        display, so the click is made again until `took()` says the puck saw it."""
        for attempt in range(3):
            if attempt:
                # The earlier click may still be taking effect, and then the puck goes away.
                seen = took()
                if seen:
                    return seen
            point = self.wait_until(lambda: self.puck_point(element_id), f"{element_id} on screen", timeout=WAIT)
            self.xdotool("mousemove", str(point[0]), str(point[1]))
            self.wait_for("document.getElementById('puck').dataset.open", "true", timeout=WAIT, label=PUCK)
            point = self.wait_until(lambda: self.puck_point(element_id), f"{element_id} in place", timeout=WAIT)
            self.xdotool("mousemove", str(point[0]), str(point[1]))
            self.xdotool("click", "1")
            try:
                return self.wait_until(took, f"the click on {element_id} taken", timeout=15.0)
            except AssertionError:
                if attempt == 2:
                    raise

    def assert_fitted(self, right_edge, scale, wider_than=0):
        """Waits for the puck's window to be as big as what its page draws (wider than
        `wider_than`), its right edge kept."""
        # What the page draws is read again each time: a state it has just taken (open, closed)
        # may not be laid out yet when the first look comes.
        seen = {}

        def fitted():
            seen["drawn"] = self.eval("[document.getElementById('puck').offsetWidth,"
                                      " document.getElementById('puck').offsetHeight]", label=PUCK)
            seen["wanted"] = (round(seen["drawn"][0] * scale), round(seen["drawn"][1] * scale), right_edge)
            w = self.window(PUCK)
            seen["geometry"] = (w["outer_w"], w["outer_h"], w["outer_x"] + w["outer_w"])
            return seen["drawn"][0] > wider_than and seen["geometry"] == seen["wanted"]

        try:
            self.wait_until(fitted, "the window fitted", timeout=WAIT)
        except AssertionError:
            self.fail(f"the window (width, height, right edge) is {seen.get('geometry')}, not {seen.get('wanted')}"
                      f" for the drawn {seen.get('drawn')}")
        return seen["drawn"]

    def show_card(self):
        self.drive.shell("tray_click", {"button": "left"})
        self.wait_until(lambda: self.visible(CARD), "the tray card shown", timeout=WAIT)
        self.page_ready(CARD)

    def card_state(self):
        return self.eval("[document.getElementById('tray-state').textContent,"
                         " document.getElementById('tray-record').textContent]", label=CARD)

    def memos(self, folder):
        voice = os.path.join(folder, ".corvane-voice")
        return sorted(n for n in os.listdir(voice) if n.endswith(".m4a")) if os.path.isdir(voice) else []

    def probe(self, path):
        done = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                               "stream=codec_name,sample_rate,channels:format=duration", "-of", "json", path],
                              capture_output=True, text=True, timeout=60, check=True)
        info = json.loads(done.stdout)
        stream = info["streams"][0]
        return stream["codec_name"], stream["sample_rate"], stream["channels"], float(info["format"]["duration"])

    # --- the check ------------------------------------------------------------------------------

    def test_memos_from_the_status_line_and_the_tray_card_with_the_puck(self):
        folder = self.workspace("ws", {"notes/plan.md": "# Plan\n\nTo be read aloud.\n", "README.md": "# ws\n"})
        notes = os.path.join(folder, "notes")
        self.start_with_sound()
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)
        self.click_row(notes)
        self.wait_until(lambda: "plan.md" in (self.tree_names() or []), "the notes folder open", timeout=WAIT)
        self.click_row(os.path.join(notes, "plan.md"))
        self.wait_until(lambda: "plan.md" in self.tab_titles(), "plan.md in a tab", timeout=WAIT)
        self.assertEqual(self.status_button(), ["Memo", "idle"])
        self.watch_notices()

        # The status line's button, while speech plays into the microphone.
        self.sound.speak(SPEECH, loop=True)
        self.eval("document.getElementById('toggle-voice-memo').click(); null")
        self.wait_until(lambda: self.visible(PUCK), "the puck shown", timeout=WAIT)
        self.wait_until(lambda: re.fullmatch(r"\d+:\d\d", self.status_button()[0]), "the elapsed time in the status line", timeout=WAIT)
        self.assertEqual(len(self.memos(notes)), 1, "the memo is created beside the document at the start")
        self.assertEqual(self.memos(folder), [])

        # At the top right of the monitor holding the pointer: 10 points from its right edge and
        # 35 below its top, whatever width the puck has grown to meanwhile.
        pointer = self.drive.shell("cursor")
        monitors = self.drive.shell("monitors")
        monitor = next(m for m in monitors if m["x"] <= pointer["x"] < m["x"] + m["width"]
                       and m["y"] <= pointer["y"] < m["y"] + m["height"])
        scale = monitor["scale"]
        corner = (monitor["x"] + monitor["width"] - round(10 * scale), monitor["y"] + round(35 * scale))
        top_right = lambda w: (w["outer_x"] + w["outer_w"], w["outer_y"])
        try:
            self.wait_until(lambda: top_right(self.window(PUCK)) == corner, "the puck placed", timeout=WAIT)
        except AssertionError:
            self.fail(f"the puck's top right is {top_right(self.window(PUCK))}, not {corner}")
        puck = self.window(PUCK)
        right_edge = self.right_edge = puck["outer_x"] + puck["outer_w"]

        # The level moves with the speech (the page polls the meter while it is shown).
        self.page_ready(PUCK)
        self.eval("window.__levels = new Set(); window.__levelWatch = setInterval(() =>"
                  " window.__levels.add(document.getElementById('puck-level').getAttribute('aria-valuenow')), 50); null",
                  label=PUCK)
        self.wait_until(lambda: len([v for v in self.eval("[...window.__levels]", label=PUCK) if v not in ("0", None)]) >= 3,
                        "a moving level", timeout=WAIT)
        self.assertRegex(self.eval("document.getElementById('puck-time').textContent", label=PUCK), r"^\d+:\d\d$")

        # Under the pointer it opens its buttons, growing to the left: the right edge stays.
        self.xdotool("mousemove", str(puck["outer_x"] + puck["outer_w"] // 2), str(puck["outer_y"] + 38))
        self.wait_for("document.getElementById('puck').dataset.open", "true", timeout=WAIT, label=PUCK)
        self.assert_fitted(right_edge, scale, wider_than=76)
        self.shot("rec-puck-open", PUCK)

        # Mark: the offset is flashed and written beside the memo. Every note is kept as it shows,
        # since a flash lasts less than a busy machine may take to look.
        self.eval("window.__notes = []; new MutationObserver(() => { const t = document.getElementById('puck-note').textContent;"
                  " if (t) window.__notes.push(t); }).observe(document.getElementById('puck-note'),"
                  " {childList: true, characterData: true, subtree: true}); null", label=PUCK)
        flashed = self.click_in_puck("puck-mark", lambda: next(filter(None, (re.fullmatch(r"Marked (\d+):(\d\d)", n) for n in self.eval(
            "window.__notes", label=PUCK))), None))
        memo = self.memos(notes)[0]
        marks = os.path.join(notes, ".corvane-voice", memo[:-len(".m4a")] + ".marks.json")
        self.wait_until(lambda: os.path.exists(marks), "the marks file", timeout=WAIT)
        with open(marks) as f:
            offsets = json.load(f)
        self.assertEqual(len(offsets), 1)
        self.assertEqual(offsets[0] // 1000, int(flashed.group(1)) * 60 + int(flashed.group(2)))
        self.shot("rec-puck-marked", PUCK)

        # The tray card follows the recording.
        self.show_card()
        self.wait_until(lambda: re.fullmatch(r"Recording \d+:\d\d", self.card_state()[0]) and
                        self.card_state()[0] != "Recording 0:00", "the card showing the recording", timeout=WAIT)
        self.assertEqual(self.card_state()[1], "Stop")
        self.shot("tray-card-recording", CARD)
        self.eval("document.getElementById('tray-hide').click(); null", label=CARD)
        self.wait_until(lambda: not self.visible(CARD), "the card hidden", timeout=WAIT)

        # Stop on the puck: the memo is complete beside the document and named in a notice.
        self.click_in_puck("puck-stop", lambda: not self.visible(PUCK))
        self.wait_until(lambda: self.status_button() == ["Memo", "idle"], "the status button idle", timeout=WAIT)
        self.sound.stop_speaking()
        [memo] = self.memos(notes)
        self.assertRegex(memo, rf"^{STAMP}_plan\.m4a$")
        self.wait_until(lambda: f"Voice memo saved: {memo}" in self.seen_notices(), "the saved notice", timeout=WAIT)
        codec, rate, channels, duration = self.probe(os.path.join(notes, ".corvane-voice", memo))
        self.assertEqual((codec, rate, channels), ("aac", "44100", 1))
        self.assertGreater(duration, 1.0)

        self.show_card()
        self.wait_until(lambda: self.card_state() == ["Ready to record a voice memo", "Record"], "the card idle",
                        timeout=WAIT)
        self.shot("tray-card-idle", CARD)

        # Record from the card: a workspace memo labelled "memo"; the puck shows and the card
        # makes way for it.
        self.eval("document.getElementById('tray-record').click(); null", label=CARD)
        self.wait_until(lambda: self.visible(PUCK), "the puck shown again", timeout=WAIT)
        self.wait_until(lambda: not self.visible(CARD), "the card hidden for the puck", timeout=WAIT)
        self.wait_until(lambda: self.status_button()[1] == "recording", "the status line following", timeout=WAIT)
        self.wait_until(lambda: re.fullmatch(r"\d+:\d\d", self.status_button()[0]) and self.status_button()[0] != "0:00",
                        "a second of recording", timeout=WAIT)
        # Nothing plays into the microphone now: after a few seconds the puck says so, grown by a line.
        self.wait_for("[document.getElementById('puck').dataset.note, document.getElementById('puck-note').textContent]",
                      ["silent", "No sound"], timeout=WAIT, label=PUCK)
        self.assert_fitted(right_edge, scale)
        self.shot("rec-puck-no-sound", PUCK)
        self.show_card()
        self.eval("document.getElementById('tray-record').click(); null", label=CARD)
        self.wait_until(lambda: not self.visible(PUCK), "the puck hidden again", timeout=WAIT)
        self.wait_until(lambda: self.card_state() == ["Ready to record a voice memo", "Record"], "the card idle again",
                        timeout=WAIT)
        [workspace_memo] = self.memos(folder)
        self.assertRegex(workspace_memo, rf"^{STAMP}_memo\.m4a$")
        self.wait_until(lambda: f"Voice memo saved: {workspace_memo}" in self.seen_notices(), "the second notice", timeout=WAIT)
        self.assertEqual(self.memos(notes), [memo])


if __name__ == "__main__":
    unittest.main()
