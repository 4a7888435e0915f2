"""End-to-end checks of the video editor's commands through tools/drive: cuts of kept ranges,
recipes and their compose with its render cache, MoviePy scripts through a managed environment,
the cancel command, the tool checks and the dispatcher's refusals, on clips made with ffmpeg in the
test."""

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
from drive_util import DRIVE, REQUEST_TIMEOUT, AppChecks, Drive  # noqa: E402

PROGRESS = "video-edit:progress"

# A minimal "moviepy" for the managed environment: the import check only needs the module, and
# the test scripts do their work with ffmpeg.
MOVIEPY_INIT = "__version__ = '0-test'\n"
NEGATE = ("import subprocess, sys\n"
          "print('moviepy test script', flush=True)\n"
          "subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-y', '-i', sys.argv[1], '-vf', 'negate', sys.argv[2]],"
          " check=True)\n")
RAISES = "def render():\n    raise RuntimeError('no such clip')\nrender()\n"
ENDLESS = ("import subprocess, sys\n"
           "subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-re', '-f', 'lavfi', '-i', 'testsrc2', '-f', 'null',"
           " 'moviepy-cancel-marker'])\n")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True, timeout=300,
                   stdin=subprocess.DEVNULL, capture_output=True)


def make_clip(path, seconds, sound=True, size="320x240"):
    args = ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25:duration={seconds}"]
    if sound:
        args += ["-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}", "-shortest"]
    ffmpeg(*args, "-c:v", "libx264", "-pix_fmt", "yuv420p", *(["-c:a", "aac"] if sound else []), path)
    return path


def probe(path, *entries):
    done = subprocess.run(["ffprobe", "-v", "error", *entries, "-of", "csv=p=0", path], capture_output=True, text=True,
                          timeout=120)
    return done.stdout.strip()


def duration(path):
    return float(probe(path, "-show_entries", "format=duration"))


def has_audio(path):
    return probe(path, "-select_streams", "a", "-show_entries", "stream=index") != ""


def processes_mentioning(marker):
    done = subprocess.run(["pgrep", "-f", marker], capture_output=True, text=True)
    return [int(pid) for pid in done.stdout.split()]


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


def siphash_oracle(data):
    done = subprocess.run(["/usr/bin/python3", "-c",
                           "import sys; d=sys.stdin.buffer.read(); sys.stdout.write('%016x' % (hash(d) % 2**64))"],
                          input=data, capture_output=True, env={**os.environ, "PYTHONHASHSEED": "0"}, timeout=60)
    return done.stdout.decode()


class VideoJobs(AppChecks):
    """What the checks of the video commands add to those of every app: a step before it starts
    and a job's progress lines."""

    def prepare(self):
        pass

    def lines_of(self, job_id):
        return [e["payload"]["line"] for e in self.drive.events(PROGRESS) if e["payload"].get("jobId") == job_id]


class VideoCase(VideoJobs, unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        # Scratch folders land in the test's own TMPDIR, where they can be counted.
        self.drive.env.pop("XDG_RUNTIME_DIR", None)
        self.media = os.path.join(self.root, "media")
        os.makedirs(self.media)
        self.prepare()
        self.drive.start()
        self.addCleanup(self.stop)

    def background_call(self, name, args):
        job = subprocess.Popen([DRIVE, "call", "--timeout", str(REQUEST_TIMEOUT * 3), name, json.dumps(args)],
                               env=self.drive.env, cwd=self.root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: job.poll() is None and job.kill())
        return job


@requires.programs("ffmpeg", "ffprobe")
class CutTest(VideoCase):
    def test_cut_names_lasts_and_reports(self):
        clip = make_clip(os.path.join(self.media, "clip.mp4"), 6)
        req = {"input_path": clip, "keep_ranges": [{"start": 1, "end": 2.5}, {"start": 4, "end": 6}]}
        first = self.drive.call("video_cut", {"jobId": 501, "req": req})
        self.assertEqual(first, os.path.join(self.media, "clip_edited.mp4"))
        self.assertAlmostEqual(duration(first), 3.5, delta=0.1)
        self.assertTrue(has_audio(first))
        second = self.drive.call("video_cut", {"jobId": 502, "req": req})
        self.assertEqual(second, os.path.join(self.media, "clip_edited_2.mp4"))
        events = [e for e in self.drive.events(PROGRESS) if e["payload"]["jobId"] == 501]
        self.assertEqual(events[0]["payload"], {"jobId": 501, "line": "re-encoding cut (2 segment(s))…"})
        self.assertEqual(list(events[0]["payload"].keys()), ["jobId", "line"])
        self.assertEqual(events[0]["target"], "*")

        silent = make_clip(os.path.join(self.media, "silent.mp4"), 3, sound=False)
        quiet = self.drive.call("video_cut", {"jobId": 503, "req": {"input_path": silent,
                                                                   "keep_ranges": [{"start": 0, "end": 1}]}})
        self.assertFalse(has_audio(quiet))

    def test_refusals_verbatim(self):
        clip = make_clip(os.path.join(self.media, "clip.mp4"), 1)
        cases = [
            ("video_cut", {"jobId": 1}, "command video_cut missing required key req"),
            ("video_cut", {"jobId": 1, "req": {"keep_ranges": []}},
             "invalid args `req` for command `video_cut`: missing field `input_path`"),
            ("video_cut", {"jobId": 1, "req": {"input_path": clip, "keep_ranges": [{"start": "1", "end": 2}]}},
             None),
            ("video_cut", {"jobId": 1, "req": {"input_path": "/no/such.mp4", "keep_ranges": []}},
             "video not found: /no/such.mp4"),
            ("video_cut", {"jobId": 1, "req": {"input_path": clip, "keep_ranges": [{"start": 2, "end": 1}]}},
             "no segments to keep"),
            ("video_compose", {"jobId": 1, "source": clip, "recipe": {"source": "x", "cards": [{"kind": "cut"}]}},
             "invalid args `recipe` for command `video_compose`: missing field `id`"),
            ("video_compose", {"jobId": 1, "source": clip,
                               "recipe": {"source": "x", "cards": [{"id": "a", "kind": "cut",
                                                                     "params": {"start": 0, "end": 9}}]}},
             "the recipe removes the entire clip"),
            ("moviepy_render", {"jobId": 1, "req": {"input_path": clip}},
             "invalid args `req` for command `moviepy_render`: missing field `script`"),
            ("recipe_save", {"source": "", "recipe": {"source": "x"}}, "bad source path"),
        ]
        for name, args, text in cases:
            with self.subTest(name=name, args=args):
                got = self.fails(name, args)
                if text is None:
                    self.assertTrue(got.startswith("invalid args `req` for command `video_cut`: invalid type: string"),
                                    got)
                else:
                    self.assertEqual(got, text)
        # The refused jobs sent nothing and wrote nothing.
        self.assertEqual(self.drive.events(PROGRESS), [])
        self.assertEqual(sorted(os.listdir(self.media)), ["clip.mp4"])
        self.assertIsNone(self.drive.call("video_edit_cancel", {"jobId": 987654}))

    def test_cancel_stops_a_long_cut_and_its_ffmpeg(self):
        clip = make_clip(os.path.join(self.media, "long.mp4"), 30, size="160x120")
        ranges = [{"start": 0, "end": 30}] * 40
        job = self.background_call("video_cut", {"jobId": 777, "req": {"input_path": clip, "keep_ranges": ranges,
                                                                        "output_suffix": "longcut"}})
        wait_until(lambda: processes_mentioning("^/.*ffmpeg .*long_longcut.mp4"), 60, "ffmpeg to start")
        self.assertIsNone(self.drive.call("video_edit_cancel", {"jobId": 777}))
        out, err = job.communicate(timeout=60)
        self.assertEqual((job.returncode, out, err), (1, "", "cancelled\n"))
        wait_until(lambda: not processes_mentioning("^/.*ffmpeg .*long_longcut.mp4"), 30, "the job's ffmpeg to end")
        self.assertIn("re-encoding cut (40 segment(s))…", self.lines_of(777))


@requires.programs("ffmpeg", "ffprobe")
class RecipeComposeTest(VideoCase):
    def test_recipe_round_trip_and_cached_compose(self):
        clip = make_clip(os.path.join(self.media, "clip.mp4"), 4)
        recipe = {"source": clip, "cards": [
            {"id": "c1", "kind": "cut", "params": {"start": 1, "end": 2, "note": "été"}},
            {"id": "f1", "kind": "fade", "enabled": False},
        ]}
        self.assertIsNone(self.drive.call("recipe_load", {"source": clip}))
        self.assertIsNone(self.drive.call("recipe_save", {"source": clip, "recipe": recipe}))
        path = os.path.join(self.media, ".corvane", "edits", "clip.json")
        with open(path, encoding="utf-8") as f:
            written = f.read()
        expected = {"source": clip, "cards": [
            {"id": "c1", "kind": "cut", "enabled": True, "params": {"end": 2, "note": "été", "start": 1}},
            {"id": "f1", "kind": "fade", "enabled": False, "params": None},
        ]}
        self.assertEqual(written, json.dumps(expected, indent=2, ensure_ascii=False))
        self.assertEqual(self.drive.call("recipe_load", {"source": os.path.join(self.media, "clip.mov")}), expected)

        output = self.drive.call("video_compose", {"jobId": 61, "source": clip, "recipe": recipe})
        self.assertEqual(output, os.path.join(self.media, "clip_edit.mp4"))
        self.assertAlmostEqual(duration(output), 3.0, delta=0.1)
        key_input = int(os.stat(clip).st_mtime).to_bytes(8, "little") + json.dumps(
            expected, separators=(",", ":"), ensure_ascii=False).encode() + b"\xff"
        with open(os.path.join(self.media, ".corvane", "edits", "clip.cache"), encoding="ascii") as f:
            self.assertEqual(f.read(), siphash_oracle(key_input))

        before = os.stat(output).st_mtime_ns
        again = self.drive.call("video_compose", {"jobId": 62, "source": clip, "recipe": recipe})
        self.assertEqual(again, output)
        self.assertEqual(self.lines_of(62), ["no change — using the cached render"])
        self.assertEqual(os.stat(output).st_mtime_ns, before)

        # Touching the source renders again.
        os.utime(clip, (time.time() + 10, time.time() + 10))
        self.drive.call("video_compose", {"jobId": 63, "source": clip, "recipe": recipe})
        self.assertEqual(self.lines_of(63), ["re-encoding cut (2 segment(s))…"])

    def test_foreign_file_is_kept(self):
        clip = make_clip(os.path.join(self.media, "clip.mp4"), 2)
        foreign = os.path.join(self.media, "clip_edit.mp4")
        with open(foreign, "w") as f:
            f.write("mine")
        output = self.drive.call("video_compose", {"jobId": 64, "source": clip, "recipe": {"source": clip}})
        self.assertEqual(output, os.path.join(self.media, "clip_edit_2.mp4"))
        with open(foreign) as f:
            self.assertEqual(f.read(), "mine")


@requires.programs("ffmpeg", "ffprobe")
class MoviePyTest(VideoCase):
    def prepare(self):
        home = self.drive.env["HOME"]
        package = os.path.join(self.root, "pylib", "moviepy")
        os.makedirs(package)
        with open(os.path.join(package, "__init__.py"), "w") as f:
            f.write(MOVIEPY_INIT)
        venv_bin = os.path.join(home, ".corvane", "venvs", "moviepy", "bin")
        os.makedirs(venv_bin)
        python = os.path.join(venv_bin, "python")
        with open(python, "w") as f:
            f.write(f"#!/bin/sh\nPYTHONPATH='{os.path.dirname(package)}' exec /usr/bin/python3 \"$@\"\n")
        os.chmod(python, 0o755)

    def scratch_folders(self):
        # The jobs' private folders only: other clients in the app (the sound server's library,
        # for one) keep their own runtime folders in the same temporary folder.
        return sorted(n for n in os.listdir(self.drive.env["TMPDIR"]) if n.startswith("corvane-"))

    def test_render_raise_and_ai_cards(self):
        clip = make_clip(os.path.join(self.media, "talk.mp4"), 2)
        out = self.drive.call("moviepy_render", {"jobId": 71, "req": {"input_path": clip, "script": NEGATE}})
        self.assertEqual(out, os.path.join(self.media, "talk_movie.mp4"))
        self.assertGreater(os.path.getsize(out), 0)
        with open(os.path.join(self.media, "talk_movie.py")) as f:
            self.assertEqual(f.read(), NEGATE)
        self.assertIn("moviepy test script", self.lines_of(71))

        text = self.fails("moviepy_render", {"jobId": 72, "req": {"input_path": clip, "script": RAISES}})
        self.assertEqual(text, "moviepy script exited 1")
        lines = self.lines_of(72)
        self.assertIn("Traceback (most recent call last):", lines)
        self.assertIn("RuntimeError: no such clip", lines)

        before = self.scratch_folders()
        recipe = {"source": clip, "cards": [{"id": "a", "kind": "ai", "params": {"script": NEGATE}}]}
        composed = self.drive.call("video_compose", {"jobId": 73, "source": clip, "recipe": recipe})
        self.assertEqual(composed, os.path.join(self.media, "talk_edit.mp4"))
        self.assertIn("AI edit 1/1…", self.lines_of(73))
        self.assertEqual(self.scratch_folders(), before, "no working folder is left")

    def test_cancel_ends_the_script_and_its_ffmpeg(self):
        clip = make_clip(os.path.join(self.media, "slow.mp4"), 1)
        job = self.background_call("moviepy_render", {"jobId": 74, "req": {"input_path": clip, "script": ENDLESS}})
        # Only the ffmpeg the script started: the driver's own call carries the marker in its
        # arguments too.
        wait_until(lambda: processes_mentioning("^ffmpeg .*moviepy-cancel-marker"), 60, "the script's ffmpeg")
        self.assertIsNone(self.drive.call("video_edit_cancel", {"jobId": 74}))
        out, err = job.communicate(timeout=60)
        self.assertEqual((job.returncode, err), (1, "cancelled\n"))
        wait_until(lambda: not processes_mentioning("^ffmpeg .*moviepy-cancel-marker"), 30, "the script's ffmpeg to end")


@requires.programs("ffmpeg", "ffprobe")
class ToolChecksTest(VideoCase):
    def prepare(self):
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        for tool in ("whisper-cli", "whisper"):
            path = os.path.join(self.bin, tool)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        self.drive.env["PATH"] = self.bin + os.pathsep + self.drive.env.get("PATH", "")

    def test_whisper_follows_the_lookup_order(self):
        self.assertEqual(self.drive.call("whisper_available"), "openai-whisper")
        os.remove(os.path.join(self.bin, "whisper"))
        self.assertEqual(self.drive.call("whisper_available"), "whisper.cpp")
        self.assertEqual(self.drive.call("auto_editor_available"), shutil.which("auto-editor") is not None)


if __name__ == "__main__":
    unittest.main()
