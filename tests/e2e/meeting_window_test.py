#!/usr/bin/env python3
"""Meeting minutes and dictation in the real GTK window under Xvfb and openbox. pocketsphinx
recognises speech behind a whisper.cpp-shaped script first on PATH, the chat panel's settings
point at the loopback chat fake, and a private sound daemon's microphone hears espeak-ng speech.
Edit ▸ Video Edit ▸ Meeting minutes on a recording chosen in the open dialog shows its phases in
the job strip, says the minutes carry no speakers (no diarizer installed in its home), opens the minutes
and then the summary in tabs; a second job is cancelled from the strip; the chat panel's
microphone button records speech and puts the recognised words in the message. Snapshots go to
CORVANE_MEETING_SHOTS_DIR (default /tmp/shots-51) to be looked at."""

import base64
import json
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

from strip_watch import reset_strip, watch_strip  # noqa: E402
import requires  # noqa: E402
from fake_openai import FakeOpenAi  # noqa: E402
from sound_daemon import SoundDaemon  # noqa: E402
from viewer_util import ViewerTestCase, needs_desktop_tools  # noqa: E402

SHOTS = os.environ.get("CORVANE_MEETING_SHOTS_DIR", "/tmp/shots-51")
# Recognition runs at about half real time here, and a busy machine takes longer still.
WAIT = 180.0
RECOGNISER = os.path.join(SOURCE, "tests", "fake-tools", "pocketsphinx")
SPEECH = "one two three four five. we will ship the release on friday."
LONG_SPEECH = " ".join(["the quarterly plan needs one more review before friday and the budget is due next week."] * 12)
DICTATION = "one two three four five six seven eight nine ten"
NO_SPEAKERS = "The minutes will carry no speakers: transcript only."

# Everything the strip showed, however briefly: its phases and states in order, every line and note.
STRIP_FIELDS = ("phases", "states", "lines", "notes", "errors")
WATCH_STRIP = watch_strip(*STRIP_FIELDS, tabs=True)


def js(value):
    return json.dumps(value)


@needs_desktop_tools
@requires.programs("pulseaudio", "pactl", "paplay", "espeak-ng", "ffmpeg")
class MeetingWindow(ViewerTestCase):
    def setUp(self):
        super().setUp()
        requires.need(self, "pocketsphinx_continuous")
        self.sound = SoundDaemon()
        self.addCleanup(self.sound.stop)
        self.chat = FakeOpenAi()
        self.addCleanup(self.chat.stop)

    def start_app(self):
        # The whisper.cpp model search is satisfied by any file of the right name.
        model_dir = os.path.join(self.home, ".cache", "whisper")
        os.makedirs(model_dir, exist_ok=True)
        with open(os.path.join(model_dir, "ggml-base.bin"), "w") as f:
            f.write("not a real model")
        sound = self.sound.client_env({})
        self.start(env={
            "PATH": RECOGNISER + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "XDG_RUNTIME_DIR": sound["XDG_RUNTIME_DIR"],
            "PULSE_SERVER": sound["PULSE_SERVER"],
        })

    def recording(self, folder, name, text):
        path = os.path.join(folder, name)
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["espeak-ng", "-v", "en-us", "-s", "140", "-w", path, text], check=True,
                       capture_output=True, timeout=120)
        return path

    def strip(self):
        return self.eval("window.__strip")

    def strip_state(self):
        return self.eval("(() => { const s = document.getElementById('job-strip');"
                         " return s && !s.hidden ? s.dataset.state : null; })()")

    def set_chat_field(self, name, value):
        self.eval(f"(() => {{ const n = document.querySelector('#chat-settings [name={name}]');"
                  f" n.value = {js(value)}; n.dispatchEvent(new Event('change')); }})(); null")

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, f"{name}.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.drive.shell("snapshot", {"label": "main"})))
        return path

    def read(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def test_minutes_summary_cancel_and_dictation(self):
        folder = self.workspace("ws", {"README.md": "# ws\n"})
        voice = os.path.join(folder, ".corvane-voice")
        talk = self.recording(voice, "talk.wav", SPEECH)
        long_talk = self.recording(voice, "long.wav", LONG_SPEECH)
        self.start_app()
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)

        # The chat panel's endpoint is what the summary and the digest use.
        self.eval("window.__corvane_emit('menu-event', 'toggle_chat'); null")
        self.wait_for("(() => { const p = document.getElementById('chat-panel'); return !!p && p.offsetWidth > 0; })()", True)
        self.set_chat_field("endpoint", self.chat.base())
        self.set_chat_field("model", "fake-model")
        self.eval(WATCH_STRIP)

        # Edit ▸ Video Edit ▸ Meeting minutes, with no recording in front: the open dialog.
        self.drive.shell("dialog_answer", {"paths": [talk]})
        self.choose("audio_meeting_minutes")
        self.wait_until(lambda: self.strip_state() in ("done", "failed", "cancelled", "unreachable"), "the first job's end",
                        timeout=WAIT)
        strip = self.strip()
        minutes = os.path.join(voice, "talk.minutes.md")
        summary = os.path.join(voice, "talk.summary.md")
        self.assertEqual(strip["phases"], ["1/3", "2/3", "3/3"], strip)
        self.assertIn(NO_SPEAKERS, strip["notes"], strip)
        self.assertTrue(any(line.startswith("Speaker detection unavailable (") and line.endswith("— transcript only.")
                            for line in strip["lines"]), strip)
        self.assertIn("1/2 · 전사 읽는 중…", strip["lines"])
        self.assertIn("2/2 · 요약 생성 중…", strip["lines"])
        # The chat fake echoes what it was sent, so the digest finds no object in the reply and
        # the strip shows that failure as it is, after the minutes and the summary were made.
        self.assertIn("2/2 · 다이제스트 추출 중…", strip["lines"])
        self.assertEqual(strip["states"][-1], "failed", strip)
        self.assertTrue(strip["errors"] and strip["errors"][-1].startswith("no JSON object in LLM reply: fake answer: "), strip)

        # The minutes without speakers, and then the summary, open in tabs in that order.
        self.wait_until(lambda: "talk.summary.md" in self.tab_titles(), "the summary in a tab")
        tabs = self.eval("window.__tabs")
        self.assertLess(tabs.index("talk.minutes.md"), tabs.index("talk.summary.md"), tabs)
        text = self.read(minutes)
        self.assertTrue(text.startswith("# 회의록\n\n> talk.wav\n\n_(화자 구분 없이 전사만 표시합니다.)_\n\n"), text)
        self.assertRegex(text, r"`\[\d\d:\d\d\]` \S")
        self.assertTrue(self.read(summary).startswith("fake answer: 회의 전사:\n\n# 회의록"))
        asked = [r for r in self.chat.requests() if r["path"].endswith("/chat/completions")]
        self.assertEqual([r["body"]["model"] for r in asked], ["fake-model", "fake-model"])
        self.assertTrue(all(r["body"]["messages"][-1]["content"].startswith("회의 전사:\n\n# 회의록\n\n> talk.wav")
                            for r in asked), asked)
        self.shot("meeting-minutes-done")

        # A second job, cancelled from the strip while the recogniser works.
        self.eval(reset_strip(*STRIP_FIELDS))
        self.drive.shell("dialog_answer", {"paths": [long_talk]})
        self.choose("audio_meeting_minutes")
        self.wait_until(lambda: any(line.startswith("Transcribing with") for line in self.strip()["lines"]),
                        "the recogniser at work", timeout=WAIT)
        self.eval("document.getElementById('job-strip-cancel').click(); null")
        self.wait_until(lambda: self.strip_state() == "cancelled", "the job cancelled", timeout=WAIT)
        strip = self.strip()
        self.assertNotIn("failed", strip["states"], strip)
        self.assertEqual(strip["errors"], [], strip)
        self.assertFalse(os.path.exists(os.path.join(voice, "long.minutes.md")))
        self.assertFalse(self.eval("!!document.getElementById('job-strip-cancel')"))
        self.shot("meeting-cancelled")

        # Dictation: the microphone beside Send records while speech plays into the microphone,
        # the next press stops it and the recognised words go into the message.
        self.assertEqual(self.eval("document.getElementById('chat-dictate').dataset.state"), "idle")
        self.sound.speak(DICTATION, loop=True)
        self.eval("document.getElementById('chat-dictate').click(); null")
        elapsed = lambda: re.fullmatch(r"● (\d+):(\d\d)", self.eval("document.getElementById('chat-dictate').textContent") or "")
        self.wait_until(lambda: (lambda m: m and int(m.group(1)) * 60 + int(m.group(2)) >= 4)(elapsed()),
                        "four seconds of dictation", timeout=WAIT)
        self.assertEqual(self.eval("document.getElementById('chat-dictate').dataset.state"), "recording")
        self.eval("document.getElementById('chat-dictate').click(); null")
        words = self.wait_until(lambda: self.eval("document.getElementById('chat-input').value").strip(),
                                "words in the message", timeout=WAIT)
        self.sound.stop_speaking()
        self.assertRegex(words, r"[a-z]{2,}")
        self.wait_for("document.getElementById('chat-dictate').dataset.state", "idle")
        # The clip was recognised, so the transcription removed it.
        clips = os.path.join(self.home, ".corvane", "dictation")
        self.assertEqual([n for n in os.listdir(clips) if n.endswith(".m4a")] if os.path.isdir(clips) else [], [])
        self.shot("meeting-dictation")


if __name__ == "__main__":
    unittest.main()
