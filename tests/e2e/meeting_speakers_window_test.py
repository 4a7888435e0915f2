#!/usr/bin/env python3
"""Meeting minutes with speakers in the real GTK window under Xvfb and openbox. pocketsphinx
recognises a two-voice espeak-ng dialogue behind a whisper.cpp-shaped script first on PATH; the
speakers come from the local route: the numpy stand-in of sherpa-onnx in the managed environment
the app looks for, with no models yet and the models fetched from a loopback server. Edit ▸ Video
Edit ▸ Meeting minutes shows the first run's download note and the speaker phase's progress bar
in the job strip, then opens minutes with two speakers; without the environment the strip says
what speakers need and the minutes come without them. Snapshots go to
CORVANE_MEETING_SHOTS_DIR (default /tmp/shots-52) to be looked at."""

import base64
import io
import os
import shutil
import subprocess
import sys
import tarfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

from strip_watch import reset_strip, watch_strip  # noqa: E402
import requires  # noqa: E402
from fake_models_server import ModelsServer  # noqa: E402
import sherpa_standin_venv  # noqa: E402
from speaker_fixtures import EMBEDDING, VOICES  # noqa: E402
from viewer_util import ViewerTestCase, needs_desktop_tools  # noqa: E402

SHOTS = os.environ.get("CORVANE_MEETING_SHOTS_DIR", "/tmp/shots-52")
# Recognition runs at about half real time here, and a busy machine takes longer still.
WAIT = 240.0
RECOGNISER = os.path.join(SOURCE, "tests", "fake-tools", "pocketsphinx")
MISSING = "Speaker diarization not installed — install sherpa-onnx in Settings → Tools."
FIRST_RUN = "First run: downloading the speaker models. Later runs start at once."

# Everything the strip showed, however briefly: phases, states, lines, notes and progress labels.
STRIP_FIELDS = ("phases", "states", "lines", "notes", "bars", "remarks")
WATCH_STRIP = watch_strip(*STRIP_FIELDS, tabs=True)


def segmentation_archive(path):
    """The segmentation release archive: a bz2 tar holding the model folder."""
    with tarfile.open(path, "w:bz2") as tar:
        data = b"stand-in segmentation model"
        info = tarfile.TarInfo("sherpa-onnx-pyannote-segmentation-3-0/model.onnx")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))


@needs_desktop_tools
@requires.programs("espeak-ng", "sox", "ffmpeg", "python3", "f2py3")
class MeetingSpeakersWindow(ViewerTestCase):
    def setUp(self):
        super().setUp()
        requires.need(self, "pocketsphinx_continuous")
        assets = os.path.join(self.root, "assets")
        os.makedirs(assets)
        segmentation_archive(os.path.join(assets, "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2"))
        with open(os.path.join(assets, EMBEDDING), "wb") as f:
            f.write(b"stand-in embedding model")
        self.models = ModelsServer(assets)
        self.addCleanup(self.models.close)

    def dialogue(self, path):
        # A pause after every line, so the recogniser makes one cue of each.
        pause = os.path.join(self.root, "pause.wav")
        subprocess.run(["sox", "-n", "-r", "22050", "-c", "1", "-b", "16", pause, "trim", "0", "1.2"], check=True,
                       timeout=120, stdin=subprocess.DEVNULL, capture_output=True)
        parts = []
        for i, (voice, text) in enumerate(VOICES):
            part = os.path.join(self.root, f"line{i}.wav")
            subprocess.run(["espeak-ng", "-v", voice, "-s", "140", "-w", part, text], check=True, timeout=120,
                           stdin=subprocess.DEVNULL, capture_output=True)
            parts += [part, pause]
        subprocess.run(["sox", *parts, "-r", "16000", "-c", "1", path], check=True, timeout=120,
                       stdin=subprocess.DEVNULL, capture_output=True)

    def strip_state(self):
        return self.eval("(() => { const s = document.getElementById('job-strip');"
                         " return s && !s.hidden ? s.dataset.state : null; })()")

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, f"{name}.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.drive.shell("snapshot", {"label": "main"})))
        return path

    def test_minutes_with_two_speakers_after_the_first_runs_download(self):
        folder = self.workspace("ws", {"README.md": "# ws\n"})
        voice = os.path.join(folder, ".corvane-voice")
        os.makedirs(voice)
        talk = os.path.join(voice, "dialogue.wav")
        self.dialogue(talk)
        model_dir = os.path.join(self.home, ".cache", "whisper")
        os.makedirs(model_dir, exist_ok=True)
        with open(os.path.join(model_dir, "ggml-base.bin"), "w") as f:
            f.write("not a real model")
        sherpa_standin_venv.make(self.home)
        self.start(env={
            "PATH": RECOGNISER + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "CORVANE_DIARIZATION_MODELS_BASE": self.models.base,
            "CORVANE_RTZR_PROXY": None, "CORVANE_RTZR_KEY": None, "CORVANE_DIARIZE_BACKEND": None,
            "CORVANE_PYANNOTE_TOKEN": None,
        })
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)
        self.eval(WATCH_STRIP)

        self.drive.shell("dialog_answer", {"paths": [talk]})
        self.choose("audio_meeting_minutes")
        self.wait_until(lambda: FIRST_RUN in self.eval("window.__strip")["notes"], "the first-run note", timeout=WAIT)
        self.shot("speakers-first-run")
        self.wait_until(lambda: self.strip_state() in ("done", "failed", "cancelled", "unreachable"), "the job's end",
                        timeout=WAIT)
        strip = self.eval("window.__strip")
        self.assertEqual(strip["states"][-1], "done", strip)
        self.assertEqual(strip["phases"], ["1/3", "2/3", "3/3"], strip)
        self.assertIn(FIRST_RUN, strip["notes"], strip)
        self.assertNotIn("The minutes will carry no speakers: transcript only.", strip["notes"], strip)
        self.assertTrue(strip["bars"] and all(b.startswith("Speakers: part ") for b in strip["bars"]), strip)
        self.assertIn("SPEAKERS 2", strip["lines"], strip)
        # The local route can run here, so the strip says nothing about installing it.
        self.assertFalse([r for r in strip["remarks"] if "sherpa-onnx" in r], strip)
        self.assertEqual([r[1].rsplit("/", 1)[-1] for r in self.models.requests],
                         ["sherpa-onnx-pyannote-segmentation-3-0.tar.bz2", EMBEDDING])

        self.wait_until(lambda: "dialogue.minutes.md" in self.tab_titles(), "the minutes in a tab")
        with open(os.path.join(voice, "dialogue.minutes.md"), encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith("# 회의록\n\n> dialogue.wav\n\n**화자 "), text)
        self.assertIn("**화자 1**", text)
        self.assertIn("**화자 2**", text)
        self.assertNotIn("**화자 3**", text)
        self.shot("speakers-minutes")

        # Without the managed environment (nor sherpa-onnx elsewhere) the strip says at once what
        # speakers need, and the job still makes minutes, without speakers.
        shutil.rmtree(os.path.join(self.home, ".corvane", "venvs"))
        self.eval(reset_strip(*STRIP_FIELDS))
        self.drive.shell("dialog_answer", {"paths": [talk]})
        self.choose("audio_meeting_minutes")
        self.wait_until(lambda: MISSING in self.eval("window.__strip")["remarks"], "the missing-diarizer remark",
                        timeout=WAIT)
        self.wait_until(lambda: self.strip_state() in ("done", "failed", "cancelled", "unreachable"),
                        "the second job's end", timeout=WAIT)
        strip = self.eval("window.__strip")
        self.assertEqual(strip["states"][-1], "done", strip)
        self.assertIn("The minutes will carry no speakers: transcript only.", strip["notes"], strip)
        with open(os.path.join(voice, "dialogue.minutes.md"), encoding="utf-8") as f:
            self.assertNotIn("**화자 ", f.read())
        self.shot("speakers-not-installed")


if __name__ == "__main__":
    unittest.main()
