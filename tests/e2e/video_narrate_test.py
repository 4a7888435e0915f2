"""End-to-end checks of narration and dubbing through tools/drive: the espeak-ng voices, a typed text
narrated beside a video and into it, a transcript dubbed line by line on its timeline, and the
voice clone through the stand-in coqui environment of tests/support/fake-coqui (installed under
the test's HOME), with its cancel and the dispatcher's refusals."""

import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import requires  # noqa: E402
from drive_util import SOURCE_DIR  # noqa: E402
from video_edit_test import PROGRESS, VideoCase, duration, make_clip, probe, wait_until  # noqa: E402

FAKE_COQUI = os.path.join(SOURCE_DIR, "tests", "support", "fake-coqui")
THREE_SEGMENTS = [{"start": 0, "end": 1.5, "text": "one"}, {"start": 1.6, "end": 3, "text": "two"},
                  {"start": 4, "end": 5.5, "text": "three", "speaker": "B"}]


def frames(path):
    return int(probe(path, "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames"))


def audio_streams(path):
    out = probe(path, "-select_streams", "a", "-show_entries", "stream=index")
    return len(out.split()) if out else 0


class NarrateCase(VideoCase):
    def setUp(self):
        super().setUp()
        self.scratch_before = self.scratch()

    def scratch(self):
        return {name for name in os.listdir(self.drive.env["TMPDIR"]) if name.startswith("corvane-")}

    def scratch_left(self):
        """The folders the jobs made in the scratch base and left there."""
        return sorted(self.scratch() - self.scratch_before)


@requires.programs("ffmpeg", "ffprobe", "espeak-ng")
class SystemVoiceTest(NarrateCase):
    def test_voices_and_narration_beside_and_into_the_video(self):
        voices = self.drive.call("tts_voices", {})
        self.assertIn({"name": "en-us", "locale": "en_US"}, voices)
        self.assertTrue(all(len(v["locale"]) == 5 and v["locale"][2] == "_" for v in voices))

        clip = make_clip(os.path.join(self.media, "talk.mp4"), 3)
        req = {"text": "A narration spoken by the system voice.", "voice": "en-us", "rate": 180, "source_path": clip}
        audio = self.drive.call("tts_narrate", {"jobId": 601, "req": req})
        self.assertEqual(audio, os.path.join(self.media, "talk_narration.m4a"))
        self.assertEqual(probe(audio, "-select_streams", "a", "-show_entries", "stream=codec_name"), "aac")
        self.assertEqual(self.lines_of(601), ["Synthesizing voice…", "Encoding…"])

        muxed = self.drive.call("tts_narrate", {"jobId": 602, "req": {**req, "mux_into": clip}})
        self.assertEqual(muxed, os.path.join(self.media, "talk_narrated.mp4"))
        self.assertEqual(frames(muxed), frames(clip))
        self.assertEqual(audio_streams(muxed), 1)
        self.assertEqual(self.scratch_left(), [])

        self.assertEqual(self.fails("tts_narrate", {"jobId": 603, "req": {**req, "text": "  "}}), "no narration text")
        self.assertEqual(self.lines_of(603), [])

    def test_a_transcript_is_dubbed_on_its_timeline(self):
        clip = make_clip(os.path.join(self.media, "talk.mp4"), 6)
        req = {"segments": THREE_SEGMENTS, "engine": "say", "source_path": clip}
        dub = self.drive.call("narrate_synced", {"jobId": 611, "req": req})
        self.assertEqual(dub, os.path.join(self.media, "talk_dub.m4a"))
        self.assertEqual(self.lines_of(611), ["Synthesizing 2 lines…", "SYNTH 1/2", "SYNTH 2/2",
                                              "Fitting to the timeline…"])
        # The last line starts at 4 s and lasts at most its slot slowed to half speed.
        self.assertGreater(duration(dub), 4.1)
        self.assertLess(duration(dub), 4 + 3.1)

        dubbed = self.drive.call("narrate_synced", {"jobId": 612, "req": {**req, "mux_into": clip}})
        self.assertEqual(dubbed, os.path.join(self.media, "talk_dubbed.mp4"))
        self.assertEqual(frames(dubbed), frames(clip))
        self.assertEqual(audio_streams(dubbed), 1)
        self.assertEqual(self.scratch_left(), [])

        self.assertEqual(self.fails("narrate_synced", {"jobId": 613, "req": {"segments": [], "source_path": clip}}),
                         "invalid args `req` for command `narrate_synced`: missing field `engine`")
        self.assertEqual(self.fails("narrate_synced", {"jobId": 614, "req": {**req, "segments": [
            {"start": 0, "end": 1, "text": "  "}]}}), "no transcript segments to dub")
        self.assertEqual(self.lines_of(613) + self.lines_of(614), [])


@requires.programs("ffmpeg", "ffprobe", "espeak-ng", "soxi")
class VoiceCloneTest(NarrateCase):
    def prepare(self):
        home = self.drive.env["HOME"]
        self.venv = os.path.join(home, ".corvane", "venvs", "coqui-tts")
        shutil.copytree(FAKE_COQUI, self.venv)
        self.log = os.path.join(self.root, "log")
        os.makedirs(self.log)
        self.drive.env["FAKE_COQUI_LOG"] = self.log
        self.reference = make_clip(os.path.join(self.media, "me.mp4"), 1)

    def test_clone_narration_dub_and_cancel(self):
        self.assertTrue(self.drive.call("voice_clone_available", {}))
        self.assertEqual(self.drive.call("voice_reference_dir", {}),
                         os.path.join(self.drive.env["HOME"], ".corvane", "voices"))

        clip = make_clip(os.path.join(self.media, "talk.mp4"), 2)
        req = {"text": "my own voice", "reference_path": self.reference, "language": None, "source_path": clip}
        out = self.drive.call("voice_clone_narrate", {"jobId": 621, "req": req})
        self.assertEqual(out, os.path.join(self.media, "talk_narration.m4a"))
        with open(os.path.join(self.log, "tts.txt"), encoding="utf-8") as f:
            record = f.read().splitlines()
        self.assertEqual(record[:4], ["--model_name", "tts_models/multilingual/multi-dataset/xtts_v2", "--text",
                                      "my own voice"])
        self.assertEqual(record[6:8], ["--language_idx", "en"])
        self.assertEqual(self.lines_of(621)[0], "Cloning your voice (first run downloads the XTTS model — minutes)…")

        dub = self.drive.call("narrate_synced", {"jobId": 622, "req": {
            "segments": THREE_SEGMENTS, "engine": "clone", "reference_path": self.reference, "source_path": clip}})
        self.assertEqual(dub, os.path.join(self.media, "talk_dub.m4a"))
        with open(os.path.join(self.log, "spec.json"), encoding="utf-8") as f:
            spec = json.load(f)
        self.assertEqual(list(spec), ["language", "speaker_wav", "segments"])
        self.assertTrue(spec["speaker_wav"].endswith("/ref0.wav"))
        self.assertTrue(all(s["speaker_wav"] == spec["speaker_wav"] for s in spec["segments"]))
        self.assertIn("DONE", self.lines_of(622))
        self.assertEqual(self.scratch_left(), [])

        with open(os.path.join(self.log, "mode"), "w", encoding="utf-8") as f:
            f.write("hang")
        job = self.background_call("voice_clone_narrate", {"jobId": 623, "req": req})
        wait_until(lambda: os.path.exists(os.path.join(self.log, "hanging")), 120, "the clone tool to start")
        self.assertIsNone(self.drive.call("video_edit_cancel", {"jobId": 623}))
        _, err = job.communicate(timeout=120)
        self.assertEqual(job.returncode, 1)
        self.assertIn("cancelled", err)
        with open(os.path.join(self.log, "tts.txt"), encoding="utf-8") as f:
            pid = int([line for line in f.read().splitlines() if line.startswith("pid=")][0][4:])
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)
        self.assertEqual(self.scratch_left(), [])


if __name__ == "__main__":
    unittest.main()
