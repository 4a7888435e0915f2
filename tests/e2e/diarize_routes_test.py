"""End-to-end checks of the speaker step of `meeting_transcribe` through the outside services:
the managed diarization service and the pyannoteAI API, both the loopback fake
tests/support/fake_pyannote_server.py, chosen by the app's environment; and the fallback to the
local diarizer when pyannoteAI is asked for but its token may not be used."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import requires  # noqa: E402
from drive_util import SOURCE_DIR  # noqa: E402
from meeting_transcribe_test import MeetingCase  # noqa: E402

TOKEN = "pya-e2e-Tok3n"
TURNS = [{"start": 0.0, "end": 2.0, "speaker": "SPEAKER_07"},
         {"start": 2.0, "end": 5.0, "speaker": "SPEAKER_02"}]
JOB = {"status": "Succeeded", "output": {"diarization": TURNS}}
FALLBACK = "pyannoteAI requested but unreachable here — using local speaker detection instead."


class FakeDiarization:
    """The fake pyannoteAI API and managed service on a loopback port, with its plan and log."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder)
        self.proc = subprocess.Popen([sys.executable, os.path.join(SOURCE_DIR, "tests", "support",
                                                                   "fake_pyannote_server.py"), folder],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.origin = f"http://127.0.0.1:{int(self.proc.stdout.readline())}"
        with open(os.path.join(folder, "plan.json"), "w", encoding="utf-8") as f:
            json.dump({"managed": {"json": JOB}, "poll": [{"json": {"status": "RUNNING"}}, {"json": JOB}]}, f)

    def requests(self):
        path = os.path.join(self.folder, "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


@requires.programs("espeak-ng", "ffmpeg", "ffprobe")
class DiarizeRoutesCase(MeetingCase):
    ROUTE_ENV = {}

    def setUp(self):
        folder = tempfile.mkdtemp(prefix="corvane-e2e-diar-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.fake = FakeDiarization(os.path.join(folder, "fake"))
        self.addCleanup(self.fake.close)
        # The developer's own diarization settings never reach the app: blank counts as unset.
        self.extra_env = {name: "" for name in ("CORVANE_RTZR_PROXY", "CORVANE_DIARIZE_BACKEND", "CORVANE_PYANNOTE_TOKEN",
                                                "CORVANE_PYANNOTE_DIRECT", "CORVANE_PYANNOTE_MODEL")}
        self.extra_env.update({name: value.replace("{origin}", self.fake.origin)
                               for name, value in self.ROUTE_ENV.items()})
        self.extra_env["CORVANE_PYANNOTE_API_BASE"] = self.fake.origin + "/api/v1"
        super().setUp()

    def speaker_minutes(self, job_id):
        audio = self.recording()
        minutes = self.drive.call("meeting_transcribe", {"jobId": job_id, "audioPath": audio, "diarize": True,
                                                         "language": "en"})
        with open(minutes, encoding="utf-8") as f:
            return f.read()

    def diar_folders(self):
        return [n for n in os.listdir(self.drive.env["TMPDIR"]) if n.startswith("corvane-diar-")]

    def assert_two_speakers(self, text):
        self.assertIn("화자 1", text)
        self.assertIn("화자 2", text)
        self.assertLess(text.index("we will ship"), text.index("the release on friday"))
        self.assertNotIn("화자 구분 없이", text)


class ManagedRouteTest(DiarizeRoutesCase):
    ROUTE_ENV = {"CORVANE_RTZR_PROXY": "{origin}///"}

    def test_speaker_minutes_through_the_managed_service(self):
        text = self.speaker_minutes(4601)
        self.assert_two_speakers(text)
        requests = self.fake.requests()
        self.assertEqual([r["path"] for r in requests], ["/v1/diarize"])
        parts = {p["name"]: p for p in requests[0]["parts"]}
        self.assertEqual(parts["model"]["text"], "precision-2")
        self.assertEqual(parts["file"]["filename"], "audio.wav")
        self.assertNotIn("num_speakers", parts)
        self.assertIn("Detecting speakers via managed pyannoteAI (precision-2)…", self.lines_of(4601))
        self.assertEqual(self.diar_folders(), [])
        self.assert_quits()


class PyannoteRouteTest(DiarizeRoutesCase):
    ROUTE_ENV = {"CORVANE_DIARIZE_BACKEND": "PyannoteAI"}

    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.drive.env["HOME"], ".corvane"), exist_ok=True)
        with open(os.path.join(self.drive.env["HOME"], ".corvane", "pyannote.token"), "w", encoding="utf-8") as f:
            f.write(TOKEN + "\n")

    def test_speaker_minutes_through_the_pyannote_api(self):
        text = self.speaker_minutes(4602)
        self.assert_two_speakers(text)
        requests = self.fake.requests()
        self.assertEqual([r["step"] for r in requests], ["media_input", "upload", "diarize", "poll", "poll"])
        self.assertNotIn("authorization", requests[1]["headers"])
        self.assertEqual(requests[0]["headers"]["authorization"], "Bearer " + TOKEN)
        self.assertTrue(requests[0]["json"]["url"].endswith("-4602-audio"), requests[0]["json"])
        # Polled no faster than every 3 seconds.
        self.assertGreaterEqual(requests[4]["t"] - requests[3]["t"], 2.9)
        lines = self.lines_of(4602)
        self.assertIn("Detecting speakers via pyannoteAI (precision-2)…", lines)
        self.assertFalse([line for line in lines if TOKEN in line], lines)
        self.assertEqual(self.diar_folders(), [])
        self.assert_quits()


class FallbackTest(DiarizeRoutesCase):
    ROUTE_ENV = {"CORVANE_DIARIZE_BACKEND": "pyannote", "CORVANE_PYANNOTE_TOKEN": TOKEN,
                 "CORVANE_PYANNOTE_DIRECT": "True"}

    def test_an_environment_token_without_the_switch_goes_local(self):
        text = self.speaker_minutes(4603)
        self.assertEqual(self.fake.requests(), [])
        lines = self.lines_of(4603)
        fallback = [i for i, line in enumerate(lines) if line.startswith(FALLBACK)]
        self.assertEqual(len(fallback), 1, lines)
        # Then the local route's own answer: no interpreter with sherpa-onnx in this home.
        unavailable = [i for i, line in enumerate(lines) if line.startswith("Speaker detection unavailable (")]
        self.assertEqual(len(unavailable), 1, lines)
        self.assertLess(fallback[0], unavailable[0])
        self.assertIn("Speaker diarization not installed", lines[unavailable[0]])
        self.assertIn("화자 구분 없이", text)
        self.assertFalse([line for line in lines if TOKEN in line], lines)
        self.assertEqual(self.diar_folders(), [])
        self.assert_quits()


if __name__ == "__main__":
    unittest.main()
