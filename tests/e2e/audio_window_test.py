#!/usr/bin/env python3
"""Microphones and meetings in the real GTK window under Xvfb and openbox, against a private
sound daemon with two microphones: Settings ▸ Recording lists both with the default marked and
choosing the other one makes it the sound server's default source; a recorder that calls itself
zoom on that microphone raises the tray card, which says a meeting runs, and Record and Stop on
the card leave a memo labelled "meeting" in the workspace; with the offer switched off the next
meeting leaves the card down. Snapshots of the Recording section and of the card during the
meeting go to CORVANE_AUDIO_SHOTS_DIR (default /tmp/shots-50)."""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

import requires  # noqa: E402
from sound_daemon import SoundDaemon  # noqa: E402
from viewer_util import ViewerTestCase, needs_desktop_tools  # noqa: E402

SHOTS = os.environ.get("CORVANE_AUDIO_SHOTS_DIR", "/tmp/shots-50")
# The meeting monitor looks every four seconds and a meeting ends after two idle looks; on a busy
# machine the window and its pages take their time on top of that.
WAIT = 90.0
CARD = "tray-popover"
STAMP = r"\d{4}-\d{2}-\d{2}_\d{2}-\d{2}"
SECOND_MIC = "mic2"


def js(value):
    return json.dumps(value)


@needs_desktop_tools
@requires.programs("pulseaudio", "pactl", "parecord", "ffprobe")
class AudioWindow(ViewerTestCase):
    def setUp(self):
        super().setUp()
        self.sound = SoundDaemon(second_mic=True)
        self.addCleanup(self.sound.stop)
        self.recorders = []
        self.addCleanup(self.stop_recorders)

    def start_with_sound(self):
        env = self.sound.client_env({})
        self.start(env={"XDG_RUNTIME_DIR": env["XDG_RUNTIME_DIR"], "PULSE_SERVER": env["PULSE_SERVER"]})

    # --- the sound server ---------------------------------------------------------------------

    def default_source(self):
        return self.sound.pactl("get-default-source").strip()

    def start_meeting_app(self, source):
        """A recorder whose program is called zoom holding `source`: a copy of the program behind
        parecord (pacat), told to record by its arguments since its name no longer says so. A
        copy and not a link, because the sound library names a client's program after the file
        the process runs."""
        folder = os.path.join(self.root, "meeting-app")
        os.makedirs(folder, exist_ok=True)
        zoom = os.path.join(folder, "zoom")
        shutil.copy(os.path.realpath(shutil.which("parecord")), zoom)
        recorder = subprocess.Popen(
            [zoom, "--record", f"--device={source}", "--property=application.process.binary=zoom",
             "--property=application.name=zoom"],
            env=self.sound.client_env(os.environ), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        self.recorders.append(recorder)
        self.wait_until(lambda: self.sound.source_state(source) == "RUNNING", f"{source} in use", timeout=WAIT)
        return recorder

    def stop_recorders(self):
        for recorder in self.recorders:
            if recorder.poll() is None:
                recorder.terminate()
                try:
                    recorder.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    recorder.kill()
                    recorder.wait()
        self.recorders = []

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
        # Two frames, so the picture shows what was just drawn.
        self.drive.shell("eval", {"label": label, "async": True, "script":
                         "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"})
        path = os.path.join(SHOTS, f"{name}.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.drive.shell("snapshot", {"label": label})))
        return path

    def status_button(self):
        return self.eval("(() => { const b = document.getElementById('toggle-voice-memo');"
                         " return b ? [b.textContent, b.dataset.state] : null; })()")

    def microphones(self):
        """{source name: (shown name, marked default, radio checked)} as the section shows them."""
        rows = self.eval("[...document.querySelectorAll('.recording-mic')].map(r => [r.dataset.uid,"
                         " r.querySelector('.recording-mic-name').textContent, r.dataset.default === 'true',"
                         " r.querySelector('input').checked])")
        return {uid: (name, marked, checked) for uid, name, marked, checked in rows}

    def card(self):
        return self.eval("[document.getElementById('tray-card').dataset.meeting,"
                         " document.getElementById('tray-state').textContent,"
                         " document.getElementById('tray-record').textContent]", label=CARD)

    def show_card(self):
        self.drive.shell("tray_click", {"button": "left"})
        self.wait_until(lambda: self.visible(CARD), "the tray card shown", timeout=WAIT)
        self.page_ready(CARD)

    def memos(self, folder):
        voice = os.path.join(folder, ".corvane-voice")
        return sorted(n for n in os.listdir(voice) if n.endswith(".m4a")) if os.path.isdir(voice) else []

    # --- the check ------------------------------------------------------------------------------

    def test_microphones_in_the_settings_and_a_meeting_memo_from_the_tray_card(self):
        folder = self.workspace("ws", {"README.md": "# ws\n"})
        self.start_with_sound()
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)
        self.watch_notices()

        # Settings ▸ Recording: both microphones, the server's default marked.
        self.assertEqual(self.default_source(), "mic")
        self.choose("settings")
        self.wait_for("!!document.getElementById('settings-dialog')", True)
        self.eval("document.querySelector('.settings-nav [data-section=recording]').click(), true")
        self.wait_for("document.querySelector('.settings-page').dataset.section", "recording")
        mics = self.wait_until(lambda: (lambda m: m if len(m) == 2 else None)(self.microphones()),
                               "two microphones listed", timeout=WAIT)
        self.assertEqual({uid: row[1:] for uid, row in mics.items()}, {"mic": (True, True), SECOND_MIC: (False, False)})
        self.assertTrue(all(row[0] for row in mics.values()), mics)
        self.assertTrue(self.eval("!!document.getElementById('setting-meeting-prompt')?.checked"),
                        "the meeting prompt is offered, and on")
        self.shot("settings-recording", "main")

        # Choosing the other one: the server follows and the mark moves.
        self.eval(f"document.querySelector('.recording-mic[data-uid={js(SECOND_MIC)}] input').click(), true")
        self.wait_until(lambda: self.default_source() == SECOND_MIC, "the default source following", timeout=WAIT)
        self.wait_until(lambda: {uid: row[1:] for uid, row in self.microphones().items()} ==
                        {"mic": (False, False), SECOND_MIC: (True, True)}, "the mark on the chosen microphone", timeout=WAIT)
        self.assertRegex(self.eval("document.getElementById('recording-status').textContent"),
                         r" is now the default microphone$")
        self.shot("settings-recording-chosen", "main")

        # A meeting application takes the (new) default microphone: the card comes up by itself.
        self.assertFalse(self.visible(CARD))
        meeting_app = self.start_meeting_app(SECOND_MIC)
        self.wait_until(lambda: self.visible(CARD), "the tray card raised by the meeting", timeout=WAIT)
        self.page_ready(CARD)
        state = self.wait_until(lambda: (lambda c: c if c[0] == "true" else None)(self.card()), "the card in a meeting",
                                timeout=WAIT)
        self.assertEqual(state[1], "Meeting in Zoom")
        self.assertEqual(state[2], "Record meeting")
        # The card hides itself after ten seconds; a slow machine may get there before the picture.
        if not self.visible(CARD):
            self.show_card()
        self.shot("tray-card-meeting", CARD)

        # Record on the card: the main window records a workspace memo labelled "meeting".
        self.eval("document.getElementById('tray-record').click(); null", label=CARD)
        self.wait_until(lambda: self.status_button()[1] == "recording", "the memo recording", timeout=WAIT)
        self.wait_until(lambda: re.fullmatch(r"\d+:\d\d", self.status_button()[0]) and self.status_button()[0] != "0:00",
                        "a second of recording", timeout=WAIT)
        [memo] = self.memos(folder)
        self.assertRegex(memo, rf"^{STAMP}_meeting\.m4a$")
        # The card makes way for the puck; the tray icon brings it back.
        self.wait_until(lambda: not self.visible(CARD), "the card hidden for the puck", timeout=WAIT)
        self.show_card()
        self.wait_until(lambda: re.fullmatch(r"Recording \d+:\d\d", self.card()[1]) and self.card()[2] == "Stop",
                        "the card showing the memo", timeout=WAIT)
        self.eval("document.getElementById('tray-record').click(); null", label=CARD)
        self.wait_until(lambda: self.status_button() == ["Memo", "idle"], "the memo stopped", timeout=WAIT)
        self.wait_until(lambda: f"Voice memo saved: {memo}" in self.seen_notices(), "the saved notice", timeout=WAIT)
        self.assertEqual(self.memos(folder), [memo])
        # A complete memo file. (Its length is not the wall time: a silent microphone of the test
        # server starts delivering only a while after a stream opens.)
        done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "json",
                               os.path.join(folder, ".corvane-voice", memo)],
                              capture_output=True, text=True, timeout=60, check=True)
        self.assertEqual([s["codec_name"] for s in json.loads(done.stdout)["streams"]], ["aac"])

        # The meeting application lets go of the microphone: the meeting ends on the card too.
        meeting_app.terminate()
        meeting_app.wait(timeout=30)
        self.wait_until(lambda: self.card()[0] == "false", "the meeting over on the card", timeout=WAIT)
        self.assertEqual(self.card()[1:], ["Ready to record a voice memo", "Record"])
        self.wait_for("localStorage.getItem('corvane.meeting')", None)

        # With the offer switched off in the settings the monitor still sees the next meeting, and
        # the card (asked by its poll) knows of it, but it does not come up.
        self.wait_until(lambda: not self.visible(CARD), "the card hidden by itself", timeout=WAIT)
        self.assertFalse(self.eval("(() => { const b = document.getElementById('setting-meeting-prompt');"
                                   " b.click(); return b.checked; })()"))
        self.start_meeting_app(SECOND_MIC)
        self.wait_until(lambda: self.drive.call("meeting_is_active") is True, "the second meeting seen", timeout=WAIT)
        self.wait_for("localStorage.getItem('corvane.meeting')", json.dumps({"app": "us.zoom.xos"}, separators=(",", ":")))
        self.wait_for("document.getElementById('tray-card').dataset.meeting", "true", timeout=WAIT, label=CARD)
        self.assertFalse(self.visible(CARD), "the card came up although the offer is off")

        # The section in Korean: its own texts follow, the devices' names stay as the server has them.
        self.eval("document.querySelector('.settings-nav [data-section=general]').click(), true")
        self.wait_for("document.querySelector('.settings-page').dataset.section", "general")
        self.eval("(() => { const s = document.getElementById('setting-language'); s.value = 'ko';"
                  " s.dispatchEvent(new Event('change')); return true; })()")
        self.wait_for("document.querySelector('.settings-nav [data-section=recording]').textContent", "녹음")
        self.eval("document.querySelector('.settings-nav [data-section=recording]').click(), true")
        self.wait_until(lambda: len(self.microphones()) == 2, "the microphones in Korean", timeout=WAIT)
        self.assertEqual(sorted(row[0] for row in self.microphones().values()), ["Mic", "Mic 2"])
        self.assertEqual(self.eval("document.querySelector('.recording-default').textContent"), "기본")
        self.assertEqual(self.eval("document.querySelector('label[for=setting-meeting-prompt]').textContent"),
                         "회의가 시작되면 녹음 제안")
        self.shot("settings-recording-ko", "main")


if __name__ == "__main__":
    unittest.main()
