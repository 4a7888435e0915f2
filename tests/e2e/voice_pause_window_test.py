#!/usr/bin/env python3
"""Pausing a voice memo in the real GTK window under Xvfb, against a private sound daemon: the
status line pauses the memo, the tray card resumes it, the puck pauses it again and the status
line resumes it, each of the three showing the same state and the microphone that records; what
is said while the memo is paused is not in the saved memo. Snapshots go to CORVANE_SHOTS_DIR."""

import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

import requires  # noqa: E402
from sound_daemon import SoundDaemon  # noqa: E402
from viewer_util import SHOTS, ViewerTestCase, needs_desktop_tools  # noqa: E402

WAIT = 60.0
PUCK = "rec-puck"
CARD = "tray-popover"
SPEECH = "this sentence is said while the memo is paused and must not be in it"


@needs_desktop_tools
@requires.programs("pulseaudio", "pactl", "paplay", "espeak-ng", "ffprobe", "ffmpeg", "sox")
class VoicePauseWindow(ViewerTestCase):
    def setUp(self):
        super().setUp()
        self.sound = SoundDaemon()
        self.addCleanup(self.sound.stop)

    def window(self, label):
        return next((w for w in self.drive.shell("windows") if w["label"] == label), None)

    def visible(self, label):
        w = self.window(label)
        return bool(w and w["visible"])

    def shot(self, name, label):
        os.makedirs(SHOTS, exist_ok=True)
        with open(os.path.join(SHOTS, f"{name}.png"), "wb") as f:
            f.write(base64.b64decode(self.drive.shell("snapshot", {"label": label})))

    def status(self):
        """The status line's memo: [time text, state, its title, the pause button's text or None]."""
        return self.eval("(() => { const b = document.getElementById('toggle-voice-memo');"
                         " const p = document.getElementById('pause-voice-memo');"
                         " return [b.textContent, b.dataset.state, b.title, p && !p.hidden ? p.textContent : null]; })()")

    def show_card(self):
        self.drive.shell("tray_click", {"button": "left"})
        self.wait_until(lambda: self.visible(CARD), "the tray card shown", timeout=WAIT)
        self.wait_for("document.getElementById('app')?.dataset.ready || null", "true", timeout=WAIT, label=CARD)

    def card(self):
        return self.eval("(() => { const p = document.getElementById('tray-pause');"
                         " return [document.getElementById('tray-state').textContent, p.hidden ? null : p.textContent,"
                         " document.getElementById('tray-input').textContent]; })()", label=CARD)

    def puck(self):
        return self.eval("[document.getElementById('puck').dataset.paused, document.getElementById('puck-time').textContent,"
                         " document.getElementById('puck-note').textContent, document.getElementById('puck-pause').textContent]",
                         label=PUCK)

    def wait_paused(self, paused):
        """All three say the same: the status line, the puck, and the card once it is shown."""
        if paused:
            self.wait_until(lambda: self.status()[1] == "paused" and self.status()[3] == "Resume", "the status line paused", timeout=WAIT)
            self.wait_until(lambda: self.puck()[0] == "true" and self.puck()[2:] == ["Paused", "Resume"], "the puck paused", timeout=WAIT)
        else:
            self.wait_until(lambda: self.status()[1] == "recording" and self.status()[3] == "Pause", "the status line running", timeout=WAIT)
            self.wait_until(lambda: self.puck()[0] == "false" and self.puck()[3] == "Pause", "the puck running", timeout=WAIT)

    def max_amplitude(self, path):
        folder = tempfile.mkdtemp(prefix="corvane-memo-", dir=self.root)
        wav = os.path.join(folder, "decoded.wav")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", path, wav], check=True, timeout=120)
        stat = subprocess.run(["sox", wav, "-n", "stat"], capture_output=True, text=True, timeout=120).stderr
        for line in stat.splitlines():
            if line.startswith("Maximum amplitude:"):
                return float(line.split(":", 1)[1])
        raise AssertionError("sox stat gave no maximum amplitude:\n" + stat)

    def duration(self, path):
        done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                              capture_output=True, text=True, timeout=60, check=True)
        return float(done.stdout.strip())

    def test_a_paused_stretch_is_not_in_the_memo(self):
        folder = self.workspace("ws", {"notes/plan.md": "# Plan\n"})
        notes = os.path.join(folder, "notes")
        env = self.sound.client_env({})
        self.start(env={"XDG_RUNTIME_DIR": env["XDG_RUNTIME_DIR"], "PULSE_SERVER": env["PULSE_SERVER"]})
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)
        self.click_row(notes)
        self.wait_until(lambda: "plan.md" in (self.tree_names() or []), "the notes folder open", timeout=WAIT)
        self.click_row(os.path.join(notes, "plan.md"))
        self.wait_until(lambda: "plan.md" in self.tab_titles(), "plan.md in a tab", timeout=WAIT)
        self.assertEqual(self.status()[1:], ["idle", "Record a voice memo beside the active document", None])
        speech = self.sound.speech_wav(SPEECH)
        with wave.open(speech) as w:
            speech_seconds = w.getnframes() / w.getframerate()

        # Nothing is said while the memo runs; it records silence from the private microphone.
        started = time.monotonic()
        self.eval("document.getElementById('toggle-voice-memo').click(); null")
        self.wait_until(lambda: self.status()[3] == "Pause", "the memo recording with its Pause button", timeout=WAIT)
        self.wait_until(lambda: self.status()[2].endswith("recording from Mic (Virtual)"), "the microphone named", timeout=WAIT)
        self.wait_until(lambda: self.visible(PUCK), "the puck shown", timeout=WAIT)
        self.wait_for("document.getElementById('app')?.dataset.ready || null", "true", timeout=WAIT, label=PUCK)

        # Paused from the status line: the speech then played into the microphone is not recorded.
        self.eval("document.getElementById('pause-voice-memo').click(); null")
        self.wait_paused(True)
        self.assertEqual(self.drive.call("voice_meter_peak"), -160.0)
        frozen = self.status()[0]
        subprocess.run(["paplay", "--device=micsink", speech], env=self.sound.client_env(os.environ), check=True, timeout=120)
        self.assertEqual(self.status()[0], frozen, "the time went on while paused")
        self.show_card()
        self.wait_until(lambda: self.card() == [f"Paused {frozen}", "Resume", "Microphone: Mic (Virtual)"], "the card paused",
                        timeout=WAIT)
        self.shot("tray-card-paused", CARD)
        self.eval("document.getElementById('puck').dispatchEvent(new MouseEvent('mouseenter')); null", label=PUCK)
        self.wait_for("document.getElementById('puck').dataset.open", "true", timeout=WAIT, label=PUCK)
        self.shot("rec-puck-paused", PUCK)
        self.snapshot("status-line-paused")

        # Resumed from the card, paused again from the puck, resumed from the status line.
        self.eval("document.getElementById('tray-pause').click(); null", label=CARD)
        self.wait_paused(False)
        self.wait_until(lambda: re.fullmatch(r"Recording \d+:\d\d", self.card()[0]) and self.card()[1] == "Pause",
                        "the card running", timeout=WAIT)
        self.eval("document.getElementById('puck-pause').click(); null", label=PUCK)
        self.wait_paused(True)
        self.eval("document.getElementById('pause-voice-memo').click(); null")
        self.wait_paused(False)
        self.snapshot("status-line-recording")

        self.eval("document.getElementById('toggle-voice-memo').click(); null")
        self.wait_until(lambda: self.status()[1] == "idle" and self.status()[3] is None, "the memo stopped", timeout=WAIT)
        wall = time.monotonic() - started
        voice = os.path.join(notes, ".corvane-voice")
        [memo] = [n for n in os.listdir(voice) if n.endswith(".m4a")]
        path = os.path.join(voice, memo)
        self.assertLess(self.max_amplitude(path), 0.01, "what was said while paused is in the memo")
        # The memo holds at most the time it ran unpaused: the spoken stretch is not in it.
        self.assertLess(self.duration(path), wall - speech_seconds + 0.5)
        self.assertEqual([e["payload"] for e in self.drive.events("corvane:voice-paused")],
                         [{"paused": True}, {"paused": False}, {"paused": True}, {"paused": False}])


if __name__ == "__main__":
    unittest.main()
