"""End-to-end checks of `meeting_transcribe` through tools/drive: the minutes beside a real
recording (espeak-ng speech), the progress lines of the job, the speaker step while no diarizer is
installed, the errors, a cancelled job and the quit guard while a job runs. The whisper tool is one
of the test stand-ins in tests/fake-tools, first on the app's PATH: the recording whisper.cpp
stand-in for cues known in advance, the pocketsphinx one for real recognition, the sleeping one
for the cancel."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import requires  # noqa: E402
from drive_util import DRIVE, REQUEST_TIMEOUT, SOURCE_DIR, Drive, DriveTestCase  # noqa: E402
from speaker_fixtures import install_local_diarizer, processes_mentioning, running, spoken_dialogue  # noqa: E402

FAKE_TOOLS = os.path.join(SOURCE_DIR, "tests", "fake-tools")
PROGRESS = "video-edit:progress"
KNOWN_SRT = ("1\n00:00:00,400 --> 00:00:02,000\nwe will ship\n\n"
             "2\n00:00:02,000 --> 00:00:03,900\nthe release on friday\n\n"
             "3\n00:00:04,000 --> 00:00:05,000\nthe release on friday\n\n")
KNOWN_MINUTES = ("# 회의록\n\n> talk.wav\n\n_(화자 구분 없이 전사만 표시합니다.)_\n\n"
                 "`[00:00]` we will ship\n\n`[00:02]` the release on friday\n\n")
# The pipeline quotes the first 60 characters of the diarizer's error.
UNAVAILABLE = ("Speaker detection unavailable (Speaker diarization not installed — install sherpa-onnx in S) — "
               "transcript only.")


def speak(path, text):
    subprocess.run(["espeak-ng", "-w", path, text], check=True, timeout=120, stdin=subprocess.DEVNULL,
                   capture_output=True)


def audio_seconds(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                          capture_output=True, text=True, timeout=120)
    return float(done.stdout.strip())


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


class MeetingCase(DriveTestCase):
    """An app whose PATH starts with one whisper stand-in (TOOL, a folder of tests/fake-tools)
    and whose HOME holds the dummy whisper.cpp model that the model search wants."""

    TOOL = "recording/cpp"

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        env = self.drive.env
        # The cloud service only where a test sets it up, whatever the developer's own settings.
        for name in ("CORVANE_RTZR_KEY", "CORVANE_RTZR_PROXY", "CORVANE_RTZR_API_BASE"):
            env.pop(name, None)
        env["PATH"] = os.path.join(FAKE_TOOLS, self.TOOL) + os.pathsep + env.get("PATH", "")
        models = os.path.join(env["HOME"], ".cache", "whisper")
        os.makedirs(models)
        with open(os.path.join(models, "ggml-base.bin"), "wb") as f:
            f.write(b"dummy model")
        self.srt_plan = os.path.join(self.root, "plan.srt")
        with open(self.srt_plan, "w", encoding="utf-8") as f:
            f.write(KNOWN_SRT)
        env["FAKE_WHISPER_SRT"] = self.srt_plan
        self.tool_record = os.path.join(self.root, "tool-runs.jsonl")
        env["FAKE_WHISPER_RECORD"] = self.tool_record
        self.recordings = os.path.join(self.root, "recordings")
        os.makedirs(self.recordings)
        env.update(getattr(self, "extra_env", {}))
        self.prepare(env)
        self.drive.start()

    def prepare(self, env):
        pass

    def recording(self, name="talk.wav", text="we will ship the release on friday"):
        path = os.path.join(self.recordings, name)
        speak(path, text)
        return path

    def lines_of(self, job_id):
        return [e["payload"]["line"] for e in self.drive.events(PROGRESS) if e["payload"]["jobId"] == job_id]

    def tool_runs(self):
        if not os.path.exists(self.tool_record):
            return []
        with open(self.tool_record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def assert_quits(self):
        """No meeting job runs any more: the exit request goes through and the app ends."""
        self.assertEqual(self.drive.shell("exit_request"), {"exit": True})
        self.assertEqual(self.drive.events("corvane:quit-blocked-transcription"), [])
        self.drive.stop()

    def work_folders(self):
        return [n for n in os.listdir(self.drive.env["TMPDIR"]) if n.startswith("corvane-pp-")]


@requires.programs("espeak-ng", "ffmpeg", "ffprobe")
class KnownCuesTest(MeetingCase):
    def test_minutes_without_speakers_byte_for_byte(self):
        audio = self.recording()
        minutes = self.drive.call("meeting_transcribe", {"jobId": 4101, "audioPath": audio, "language": "en"})
        self.assertEqual(minutes, os.path.join(self.recordings, "talk.minutes.md"))
        with open(minutes, encoding="utf-8") as f:
            self.assertEqual(f.read(), KNOWN_MINUTES)
        # The transcript stays beside the recording; the job's work folder does not.
        with open(os.path.join(self.recordings, "talk.srt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), KNOWN_SRT)
        self.assertEqual(self.work_folders(), [])

        lines = self.lines_of(4101)
        self.assertEqual(lines[0], "1/3 · Transcribing audio…")
        self.assertEqual(lines[-1], "3/3 · Writing minutes…")
        self.assertIn("Transcribing with whisper.cpp…", lines)
        self.assertLess(lines.index("Transcribing with whisper.cpp…"), lines.index("3/3 · Writing minutes…"))
        self.assertFalse([line for line in lines if line.startswith("2/3")], lines)
        # The whisper step got the language as given.
        argv = self.tool_runs()[-1]["argv"]
        self.assertEqual(argv[argv.index("-l") + 1], "en")
        self.assert_quits()

    def test_spoken_words_of_a_memo_are_found_once_its_minutes_are_made(self):
        workspace = os.path.join(self.root, "ws")
        memos = os.path.join(workspace, "docs", ".corvane-voice")
        os.makedirs(memos)
        memo = os.path.join(memos, "2026-12-28_02-00_plan.wav")
        speak(memo, "we will ship the release on friday")
        self.assertEqual(self.drive.call("voice_search", {"workspaceRoot": workspace, "query": "friday"}), [])
        self.drive.call("meeting_transcribe", {"jobId": 4109, "audioPath": memo, "language": "en"})
        hits = self.drive.call("voice_search", {"workspaceRoot": workspace, "query": "Friday"})
        self.assertEqual([(h["path"], h["snippet"]) for h in hits], [(memo, "we will ship the release on friday the release on friday")])
        self.assert_quits()

    def test_speakers_asked_for_while_no_diarizer_is_installed(self):
        audio = self.recording()
        minutes = self.drive.call("meeting_transcribe", {"jobId": 4102, "audioPath": audio, "diarize": True,
                                                         "quality": None, "prompt": None, "language": None})
        with open(minutes, encoding="utf-8") as f:
            self.assertEqual(f.read(), KNOWN_MINUTES)
        lines = self.lines_of(4102)
        phases = [line for line in lines if line[:3] in ("1/3", "2/3", "3/3") or line == UNAVAILABLE]
        self.assertEqual(phases, ["1/3 · Transcribing audio…", "2/3 · Detecting speakers…", UNAVAILABLE,
                                  "3/3 · Writing minutes…"])
        self.assertEqual(lines[-1], "3/3 · Writing minutes…")

    def test_errors_come_back_verbatim(self):
        audio = self.recording()
        missing = os.path.join(self.recordings, "gone.m4a")
        self.assertFails(f"audio not found: {missing}", "meeting_transcribe", {"jobId": 4103, "audioPath": missing})
        self.assertFails(f"audio not found: {self.recordings}", "meeting_transcribe",
                         {"jobId": 4103, "audioPath": self.recordings})
        self.assertEqual(self.lines_of(4103), [])
        self.assertFails("command meeting_transcribe missing required key jobId", "meeting_transcribe",
                         {"audioPath": audio})
        self.assertTrue(self.failure_text("meeting_transcribe", {"jobId": 1, "audioPath": audio, "diarize": "yes"})
                        .startswith("invalid args `diarize` for command `meeting_transcribe`: "))

        # A transcript of blank cues: nothing to write, and earlier minutes stay as they were.
        earlier = os.path.join(self.recordings, "talk.minutes.md")
        with open(earlier, "w", encoding="utf-8") as f:
            f.write("earlier minutes")
        with open(self.srt_plan, "w", encoding="utf-8") as f:
            f.write("1\n00:00:00,000 --> 00:00:01,000\n   \n\n")
        self.assertFails("transcription produced no segments", "meeting_transcribe", {"jobId": 4104, "audioPath": audio})
        with open(earlier, encoding="utf-8") as f:
            self.assertEqual(f.read(), "earlier minutes")
        # Failed jobs count no longer: the app quits on request.
        self.assert_quits()


class FakeCloud:
    """tests/support/fake_rtzr_server.py on a loopback port, with its plan and request log."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder)
        self.proc = subprocess.Popen([sys.executable, os.path.join(SOURCE_DIR, "tests", "support",
                                                                   "fake_rtzr_server.py"), folder],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.origin = f"http://127.0.0.1:{int(self.proc.stdout.readline())}"

    def plan(self, plan):
        with open(os.path.join(self.folder, "plan.json"), "w", encoding="utf-8") as f:
            json.dump(plan, f)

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
class CloudRouteTest(MeetingCase):
    """Korean recordings go to the managed cloud service when it is configured; its failures fall
    back to the local tool with one line saying why."""

    CLOUD_MINUTES = ("# 회의록\n\n> talk.wav\n\n_(화자 구분 없이 전사만 표시합니다.)_\n\n"
                     "`[00:00]` 안녕하세요\n\n`[00:02]` 회의를 시작하겠습니다.\n\n")

    def setUp(self):
        folder = tempfile.mkdtemp(prefix="corvane-e2e-cloud-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.cloud = FakeCloud(os.path.join(folder, "cloud"))
        self.addCleanup(self.cloud.close)
        self.extra_env = {"CORVANE_RTZR_PROXY": self.cloud.origin}
        super().setUp()

    def transcribe(self, job_id, language):
        audio = os.path.join(self.recordings, "talk.wav")
        if not os.path.exists(audio):
            speak(audio, "we will ship the release on friday")
        minutes = self.drive.call("meeting_transcribe", {"jobId": job_id, "audioPath": audio, "language": language})
        with open(minutes, encoding="utf-8") as f:
            return f.read()

    def test_korean_goes_to_the_cloud(self):
        self.assertEqual(self.transcribe(4401, "ko"), self.CLOUD_MINUTES)
        self.assertEqual([r["path"] for r in self.cloud.requests()], ["/v1/transcribe"])
        self.assertEqual(self.tool_runs(), [])
        lines = self.lines_of(4401)
        self.assertEqual((lines[0], lines[-1]), ("1/3 · Transcribing audio…", "3/3 · Writing minutes…"))
        self.assertFalse([line for line in lines if "local transcription" in line or "on this Mac" in line], lines)

    def test_other_languages_stay_local(self):
        for job_id, language in ((4402, "en"), (4403, "KO"), (4404, None)):
            self.assertEqual(self.transcribe(job_id, language), KNOWN_MINUTES, language)
        self.assertEqual(self.cloud.requests(), [])
        self.assertEqual(len(self.tool_runs()), 3)

    def test_failures_fall_back_to_the_local_tool(self):
        self.cloud.plan({"managed": {"status": 402, "json": {"detail": {"remainingSeconds": 90}}}})
        self.assertEqual(self.transcribe(4405, "ko"), KNOWN_MINUTES)
        self.assertIn("Included transcription minutes are used up — transcribing on this Mac.", self.lines_of(4405))

        self.cloud.plan({"managed": {"status": 503, "body": "<html>" + "down " * 40 + "</html>"}})
        self.assertEqual(self.transcribe(4406, "ko"), KNOWN_MINUTES)
        fallback = [line for line in self.lines_of(4406) if line.startswith("ReturnZero unavailable (")]
        self.assertEqual(len(fallback), 1, self.lines_of(4406))
        self.assertTrue(fallback[0].endswith(") — local transcription."), fallback[0])
        reason = fallback[0][len("ReturnZero unavailable ("):-len(") — local transcription.")]
        self.assertTrue(0 < len(reason) <= 60, reason)
        self.assertEqual(len(self.tool_runs()), 2)
        self.assertEqual(len(self.cloud.requests()), 2)


@requires.programs("espeak-ng", "ffmpeg", "ffprobe", "pocketsphinx_continuous")
class RealRecognitionTest(MeetingCase):
    TOOL = "pocketsphinx"

    def test_espeak_speech_becomes_minutes(self):
        audio = self.recording("standup.wav", "one two three four five. we will ship the release on friday.")
        length = audio_seconds(audio)
        minutes = self.drive.call("meeting_transcribe", {"jobId": 4201, "audioPath": audio, "language": "en"})
        self.assertEqual(minutes, os.path.join(self.recordings, "standup.minutes.md"))

        with open(os.path.join(self.recordings, "standup.srt"), encoding="utf-8") as f:
            srt = f.read()
        cues = [block.split("\n") for block in srt.strip().split("\n\n") if block.strip()]
        self.assertTrue(cues, srt)
        for cue in cues:
            start, end = (self.seconds(t) for t in cue[1].split(" --> "))
            self.assertTrue(0 <= start <= end <= length + 0.5, cue)
            self.assertTrue(" ".join(cue[2:]).strip(), cue)

        with open(minutes, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith("# 회의록\n\n> standup.wav\n\n_(화자 구분 없이 전사만 표시합니다.)_\n\n"), text)
        body = [line for line in text.split("\n") if line.startswith("`[")]
        self.assertTrue(body, text)
        self.assertEqual(self.work_folders(), [])

    @staticmethod
    def seconds(stamp):
        clock, millis = stamp.strip().split(",")
        h, m, s = clock.split(":")
        return int(h) * 3600 + int(m) * 60 + int(s) + int(millis) / 1000


@requires.programs("espeak-ng", "ffmpeg", "ffprobe")
class CancelAndQuitTest(MeetingCase):
    TOOL = "sleeping"

    def test_cancel_ends_the_job_and_the_quit_guard_follows_it(self):
        audio = self.recording()
        job = subprocess.Popen([DRIVE, "call", "--timeout", str(REQUEST_TIMEOUT), "meeting_transcribe",
                                json.dumps({"jobId": 4301, "audioPath": audio, "diarize": True})],
                               env=self.drive.env, cwd=self.root, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: job.poll() is None and job.kill())
        run = wait_until(lambda: (self.tool_runs() or [None])[0], 60, "the whisper stand-in to start")
        wait_until(lambda: "Transcribing with whisper.cpp…" in self.lines_of(4301), 30, "the tool's progress line")

        # While the job runs the app refuses to quit and says why.
        self.assertEqual(self.drive.shell("exit_request"), {"exit": False})
        self.assertTrue(self.drive.wait_events("corvane:quit-blocked-transcription", 1, timeout=30))

        self.assertIsNone(self.drive.call("video_edit_cancel", {"jobId": 4301}))
        out, err = job.communicate(timeout=60)
        self.assertEqual((job.returncode, out, err), (1, "", "cancelled\n"))
        # The tool's whole process group went with it: the tool and its sleeping child.
        self.assertIsNotNone(run["grandchild"])
        wait_until(lambda: not self.running(run["pid"]) and not self.running(run["grandchild"]), 30,
                   "the tool and its child to end")
        self.assertFalse(os.path.exists(os.path.join(self.recordings, "talk.minutes.md")))
        self.assertNotIn("3/3 · Writing minutes…", self.lines_of(4301))
        self.assertEqual(self.work_folders(), [])

        # The job no longer counts: the next exit request goes through and the app ends.
        self.assertEqual(self.drive.shell("exit_request"), {"exit": True})
        self.drive.stop()

    @staticmethod
    def running(pid):
        """Whether `pid` is a live process (a zombie waiting for its reaper does not count)."""
        try:
            with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except (FileNotFoundError, ProcessLookupError):
            return False


def word_list(cues):
    """The word-timestamp JSON of whisper for `cues`: each cue's words spread evenly over it."""
    segments = []
    for start, end, text in cues:
        said = text.split()
        step = (end - start) / len(said)
        segments.append({"start": start, "end": end, "text": " " + text,
                         "words": [{"start": start + i * step, "end": start + (i + 1) * step, "word": " " + w,
                                    "probability": 0.9} for i, w in enumerate(said)]})
    return {"language": "en", "segments": segments}


def speaker_blocks(minutes):
    """(speaker header, text) of each block of speaker minutes."""
    body = minutes.split("\n\n")
    return [(body[i], body[i + 1]) for i in range(len(body) - 1) if body[i].startswith("**화자 ")]


@requires.programs("espeak-ng", "sox", "ffmpeg", "ffprobe", "python3", "f2py3")
class LocalSpeakersCase(MeetingCase):
    """Speaker minutes on the local route: the numpy stand-in of sherpa-onnx in the managed
    environment, its models in place, behind the recording whisper.cpp stand-in. The transcript
    joins the first two lines into one cue, which only word timestamps can split between the
    two voices."""

    HANG = False

    def prepare(self, env):
        for name in ("CORVANE_DIARIZE_BACKEND", "CORVANE_PYANNOTE_TOKEN"):
            env.pop(name, None)
        self.pidfile = install_local_diarizer(env, self.root, hang=self.HANG)
        self.audio = os.path.join(self.recordings, "talk.wav")
        _, self.cues = spoken_dialogue(self.root, self.audio, pause=1.0)
        (a, _, first), (_, b, second) = self.cues[:2]
        joined = [(a, b, first + " " + second)] + self.cues[2:]
        with open(self.srt_plan, "w", encoding="utf-8") as f:
            f.write("".join(f"{i + 1}\n{self.stamp(s)} --> {self.stamp(e)}\n{t}\n\n"
                            for i, (s, e, t) in enumerate(joined)))

    @staticmethod
    def stamp(seconds):
        ms = int(round(seconds * 1000))
        return f"{ms // 3600000:02d}:{ms // 60000 % 60:02d}:{ms // 1000 % 60:02d},{ms % 1000:03d}"

    def diar_folders(self):
        return [n for n in os.listdir(self.drive.env["TMPDIR"]) if n.startswith("corvane-diar-")]

    def minutes_of(self, job_id):
        minutes = self.drive.call("meeting_transcribe", {"jobId": job_id, "audioPath": self.audio, "diarize": True,
                                                         "language": "en"})
        self.assertEqual(minutes, os.path.join(self.recordings, "talk.minutes.md"))
        with open(minutes, encoding="utf-8") as f:
            return f.read()


class LocalSpeakersTest(LocalSpeakersCase):
    def test_word_timestamps_beside_the_transcript_split_a_cue_between_speakers(self):
        with open(os.path.join(self.recordings, "talk.json"), "w", encoding="utf-8") as f:
            json.dump(word_list(self.cues), f)
        text = self.minutes_of(4501)
        expected = [(f"**화자 {i % 2 + 1}** `[{int(a + 0.5) // 60:02d}:{int(a + 0.5) % 60:02d}]`", line)
                    for i, (a, _, line) in enumerate(self.cues)]
        self.assertEqual(speaker_blocks(text), expected, text)
        self.assertTrue(text.startswith("# 회의록\n\n> talk.wav\n\n**화자 1**"), text)
        lines = self.lines_of(4501)
        self.assertIn("2/3 · Detecting speakers…", lines)
        self.assertIn("SPEAKERS 2", lines)
        self.assertEqual((self.work_folders(), self.diar_folders()), ([], []))
        self.assert_quits()

    def test_without_word_timestamps_each_cue_goes_to_one_speaker(self):
        text = self.minutes_of(4502)
        blocks = speaker_blocks(text)
        # The joined cue stays whole under one speaker; the other cues alternate after it.
        self.assertEqual([b for _, b in blocks],
                         [self.cues[0][2] + " " + self.cues[1][2]] + [c[2] for c in self.cues[2:]], text)
        speakers = [h.split("**")[1] for h, _ in blocks]
        self.assertEqual(set(speakers), {"화자 1", "화자 2"}, text)
        self.assertTrue(all(a != b for a, b in zip(speakers, speakers[1:])), text)
        self.assertEqual((self.work_folders(), self.diar_folders()), ([], []))


class LocalSpeakersCancelTest(LocalSpeakersCase):
    HANG = True

    def test_cancel_in_the_speaker_phase_ends_the_diarizer_tree(self):
        job = subprocess.Popen([DRIVE, "call", "--timeout", str(REQUEST_TIMEOUT), "meeting_transcribe",
                                json.dumps({"jobId": 4503, "audioPath": self.audio, "diarize": True})],
                               env=self.drive.env, cwd=self.root, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: job.poll() is None and job.kill())
        tmp = self.drive.env["TMPDIR"]
        wait_until(lambda: os.path.exists(self.pidfile), 180, "the diarizer's worker to hang")
        with open(self.pidfile, encoding="ascii") as f:
            grandchild, worker = (int(line) for line in f.read().split())
        self.assertIn("2/3 · Detecting speakers…", self.lines_of(4503))
        self.assertTrue(processes_mentioning(tmp))
        self.assertTrue(self.diar_folders())
        self.assertEqual(self.drive.shell("exit_request"), {"exit": False})

        self.assertIsNone(self.drive.call("video_edit_cancel", {"jobId": 4503}))
        out, err = job.communicate(timeout=60)
        self.assertEqual((job.returncode, out, err), (1, "", "cancelled\n"))
        wait_until(lambda: not processes_mentioning(tmp), 30, "the diarizer and its worker to end")
        wait_until(lambda: not running(worker) and not running(grandchild), 30, "the worker and its child to end")
        self.assertEqual((self.work_folders(), self.diar_folders()), ([], []))
        self.assertFalse(os.path.exists(os.path.join(self.recordings, "talk.minutes.md")))
        self.assertNotIn("3/3 · Writing minutes…", self.lines_of(4503))
        # The job no longer counts: the app quits on request.
        self.assertEqual(self.drive.shell("exit_request"), {"exit": True})
        self.drive.stop()


if __name__ == "__main__":
    unittest.main()
