"""The bundled diarization script run for real on the numpy stand-in of sherpa_onnx.

Recordings are espeak-ng speech of two voices (en-us+m3, en-us+f4) joined and padded with sox;
the interpreter is Debian's python3 with numpy, the stand-in module on its path. The model
downloads go to a loopback server of small stand-in archives, hostile ones made here with
tarfile. The watchdog cases run a copy of the script whose stall and hard-cap limits are a few
seconds instead of minutes; nothing else in it differs."""

import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from requires import need  # noqa: E402

SOURCE_DIR = os.environ.get("CORVANE_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))

from fake_models_server import ModelsServer, make_assets  # noqa: E402

SCRIPT = os.path.join(SOURCE_DIR, "features", "stt", "diarize.py")
STANDIN = os.path.join(SOURCE_DIR, "tests", "support", "sherpa_onnx_standin")
PYTHON = "/usr/bin/python3"
SEG_DIR = "sherpa-onnx-pyannote-segmentation-3-0"
EMBEDDING = "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx"

LINES = [
    "Good morning everyone, thanks for joining the meeting today.",
    "Thank you, I have prepared the quarterly numbers for us.",
    "Great, please walk us through the sales figures first.",
    "Sales grew by twelve percent compared with last quarter.",
]


def run(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=300, **kw)


def make_dialogue(folder, name="dialogue.wav"):
    parts = []
    for i, line in enumerate(LINES):
        raw, padded = os.path.join(folder, "raw%d.wav" % i), os.path.join(folder, "line%d.wav" % i)
        run(["espeak-ng", "-v", "en-us+f4" if i % 2 else "en-us+m3", "-w", raw, line])
        run(["sox", raw, "-r", "16000", "-c", "1", padded, "pad", "0", "0.8"])
        parts.append(padded)
    out = os.path.join(folder, name)
    run(["sox"] + parts + [out])
    return out


def padded_to(source, seconds, out):
    run(["sox", source, out, "pad", "0", str(seconds), "trim", "0", str(seconds)])
    return out


def place_models(models):
    os.makedirs(os.path.join(models, SEG_DIR), exist_ok=True)
    for path in (os.path.join(models, SEG_DIR, "model.onnx"), os.path.join(models, EMBEDDING)):
        with open(path, "w") as f:
            f.write("stand-in")


def add_member(tar, name, kind, data=b"", target=""):
    info = tarfile.TarInfo(name)
    if kind == "file":
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
        return
    if kind == "dir":
        info.type, info.mode = tarfile.DIRTYPE, 0o755
    elif kind == "symlink":
        info.type, info.linkname = tarfile.SYMTYPE, target
    elif kind == "hardlink":
        info.type, info.linkname = tarfile.LNKTYPE, target
    elif kind == "device":
        info.type, info.devmajor, info.devminor = tarfile.CHRTYPE, 1, 3
    tar.addfile(info)


def segmentation_archive(path, extra=()):
    with tarfile.open(path, "w:bz2") as tar:
        add_member(tar, SEG_DIR, "dir")
        add_member(tar, SEG_DIR + "/model.onnx", "file", b"segmentation stand-in")
        for member in extra:
            add_member(tar, *member)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class ScriptCase(unittest.TestCase):
    def setUp(self):
        need(self, "espeak-ng", "sox", "f2py3")
        self.dir = tempfile.TemporaryDirectory(prefix="diar-script-")
        self.root = self.dir.name
        self.tmp = os.path.join(self.root, "tmp")
        self.models = os.path.join(self.root, "models")
        os.makedirs(self.tmp)

    def tearDown(self):
        self.dir.cleanup()

    def diarize(self, wav, speakers="-1", script=SCRIPT, env=None, check=True, threshold="0.5"):
        out = os.path.join(self.root, "turns.json")
        environment = dict(os.environ, PYTHONPATH=STANDIN, TMPDIR=self.tmp)
        environment.pop("CORVANE_DIARIZATION_MODELS_SHA256", None)
        environment.update(env or {})
        done = subprocess.run([PYTHON, script, wav, self.models, out, speakers, threshold], capture_output=True,
                              text=True, timeout=600, env=environment)
        if check:
            self.assertEqual(done.returncode, 0, done.stderr)
        turns = None
        if os.path.exists(out):
            with open(out) as f:
                turns = json.load(f)
        return done, [line for line in done.stdout.splitlines() if line.strip()], turns

    def script_call(self, expression, payload):
        """Evaluates `expression` of the script's module (as `d`) on JSON `payload` (as `p`)."""
        code = ("import importlib.util, json, sys\n"
                "spec = importlib.util.spec_from_file_location('d', sys.argv[1])\n"
                "d = importlib.util.module_from_spec(spec); spec.loader.exec_module(d)\n"
                "p = json.loads(sys.stdin.read())\n"
                "print(json.dumps(" + expression + "))\n")
        done = run([PYTHON, "-c", code, SCRIPT], input=json.dumps(payload))
        return json.loads(done.stdout)


class Windows(ScriptCase):
    def test_window_counts_and_progress_lines(self):
        place_models(self.models)
        speech = make_dialogue(self.root)
        cases = [
            (100, ["PROG 1 1"]),
            (121, ["PROG 1 3", "PROG 2 3"]),
            (230, ["PROG 1 3", "PROG 2 3", "PROG 3 3"]),
        ]
        for seconds, progress in cases:
            with self.subTest(seconds=seconds):
                wav = padded_to(speech, seconds, os.path.join(self.root, "%d.wav" % seconds))
                _, lines, turns = self.diarize(wav)
                self.assertEqual([line for line in lines if line.startswith("PROG")], progress)
                self.assertEqual(lines[-2:], ["SPEAKERS 2", "DONE"])
                self.assertEqual([t["speaker"] for t in turns], [0, 1, 0, 1])
                self.assertEqual(os.listdir(self.tmp), [], "part files are left behind")

    def test_speaker_count_and_threshold_reach_each_window_clustering(self):
        place_models(self.models)
        wav = padded_to(make_dialogue(self.root), 125, os.path.join(self.root, "125.wav"))
        cases = [("2", "0.5", 2, 0.5), ("-1", "0.7", -1, 0.7), ("0", "0.25", -1, 0.25)]
        for speakers, threshold, clusters, value in cases:
            with self.subTest(speakers=speakers):
                log = os.path.join(self.root, "config-%s.log" % speakers)
                self.diarize(wav, speakers=speakers, threshold=threshold, env={"SHERPA_STANDIN_CONFIG_LOG": log})
                with open(log) as f:
                    built = [json.loads(line) for line in f]
                self.assertEqual(built, [{"num_clusters": clusters, "threshold": value, "min_duration_on": 0.3,
                                          "min_duration_off": 0.5}])

    def test_window_count_formula(self):
        cases = {"100": 1, "120": 1, "120.5": 3, "220": 3, "230.01": 4, "121": 3, "230": 3, "4200": 40}
        counts = self.script_call("{k: d.window_count(float(k)) for k in p}", list(cases))
        self.assertEqual(counts, cases)
        constants = self.script_call(
            "[d.CHUNK_S, d.OVERLAP_S, d.BATCH_CHUNKS, d.STALL_TIMEOUT_S, d.WORKER_TIMEOUT_S, d.GLOBAL_STITCH_GATE]", 0)
        self.assertEqual(constants, [120.0, 10.0, 6, 180, 600, 0.65])

    def test_silence_writes_an_empty_list_without_a_speaker_line(self):
        place_models(self.models)
        wav = os.path.join(self.root, "silence.wav")
        run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", wav, "trim", "0", "5"])
        _, lines, turns = self.diarize(wav)
        self.assertEqual(turns, [])
        self.assertEqual(lines, ["PROG 1 1", "DONE"])


def record(first, centroid, turns):
    return {"first": first, "centroid": centroid, "turns": turns}


class Stitching(ScriptCase):
    A = [1.0, 0.0]
    B08 = [0.8, 0.6]  # cosine 0.8 with A
    C06 = [0.6, 0.8]  # cosine 0.6 with A

    def stitched(self, records):
        return self.script_call("d.stitch(p)", records)

    def test_cases(self):
        cases = [
            ("0.8 joins two local speakers",
             [record(0, self.A, [[0, 12]]), record(110, self.B08, [[110, 125]])],
             [[0, 12, 0], [110, 125, 0]], 1),
            ("0.6 keeps two major speakers apart",
             [record(0, self.A, [[0, 12]]), record(110, self.C06, [[110, 125]])],
             [[0, 12, 0], [110, 125, 1]], 2),
            ("0.6 with under 10 s of speech folds into the closest major",
             [record(0, self.A, [[0, 12]]), record(110, self.C06, [[110, 115]]),
              record(30, [-1.0, 0.0], [[30, 45]])],
             [[0, 12, 0], [30, 45, 1], [110, 115, 0]], 2),
            ("without any major speaker every cluster keeps itself",
             [record(0, self.A, [[0, 3]]), record(10, self.C06, [[10, 13]])],
             [[0, 3, 0], [10, 13, 1]], 2),
            ("numbers follow first appearance, not input order",
             [record(50, [-1.0, 0.0], [[50, 62]]), record(0, self.A, [[0, 12]])],
             [[0, 12, 0], [50, 62, 1]], 2),
            ("a gap of 0.3 s merges, 0.6 s does not",
             [record(0, self.A, [[0, 5], [5.3, 9], [9.6, 12]])],
             [[0, 9, 0], [9.6, 12, 0]], 1),
            ("the overlap region seen twice merges into one turn",
             [record(0, self.A, [[100, 115]]), record(110, self.B08, [[112, 118]])],
             [[100, 118, 0]], 1),
            ("no records", [], [], 0),
        ]
        for name, records, expected, speakers in cases:
            with self.subTest(name):
                turns, count = self.stitched(records)
                self.assertEqual([[t["start"], t["end"], t["speaker"]] for t in turns], expected)
                self.assertEqual(count, speakers)


class Watchdog(ScriptCase):
    def patched_script(self, stall, cap):
        with open(SCRIPT) as f:
            text = f.read()
        for old, new in (("STALL_TIMEOUT_S = 180\n", "STALL_TIMEOUT_S = %d\n" % stall),
                         ("WORKER_TIMEOUT_S = 600\n", "WORKER_TIMEOUT_S = %d\n" % cap)):
            self.assertIn(old, text)
            text = text.replace(old, new)
        path = os.path.join(self.root, "diarize.py")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_stalled_and_endless_workers_are_killed_with_their_group(self):
        place_models(self.models)
        wav = padded_to(make_dialogue(self.root), 30, os.path.join(self.root, "short.wav"))
        cases = [("silent", 3, 600, "WORKER_STALL kill (no progress 3s)"),
                 ("chatty", 600, 5, "WORKER_TIMEOUT kill (hard cap)")]
        for mode, stall, cap, line in cases:
            with self.subTest(mode):
                pidfile = os.path.join(self.root, "grandchild-" + mode)
                _, lines, turns = self.diarize(wav, script=self.patched_script(stall, cap),
                                               env={"SHERPA_STANDIN_HANG": mode, "SHERPA_STANDIN_PIDFILE": pidfile})
                self.assertIn(line, lines)
                self.assertEqual(lines[-1], "DONE")
                self.assertNotIn("SPEAKERS", " ".join(lines))
                self.assertEqual(turns, [])
                with open(pidfile) as f:
                    pid = int(f.read().split()[0])
                # The group was killed at once; the reaped-or-gone child no longer runs.
                alive = True
                try:
                    with open("/proc/%d/stat" % pid) as f:
                        alive = f.read().split(") ")[-1][0] not in "ZX"
                except FileNotFoundError:
                    alive = False
                self.assertFalse(alive, "the worker's child outlived the kill")

    def test_the_shipped_limits_word_the_stall_line_with_180(self):
        with open(SCRIPT) as f:
            text = f.read()
        self.assertIn('"WORKER_STALL kill (no progress %ds)" % STALL_TIMEOUT_S', text)
        self.assertIn("STALL_TIMEOUT_S = 180\n", text)


class Downloads(ScriptCase):
    def setUp(self):
        super().setUp()
        self.assets = os.path.join(self.root, "assets")
        os.makedirs(self.assets)
        with open(os.path.join(self.assets, EMBEDDING), "wb") as f:
            f.write(b"embedding stand-in")
        self.server = ModelsServer(self.assets)
        self.addCleanup(self.server.close)
        self.wav = os.path.join(self.root, "silence.wav")
        run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", self.wav, "trim", "0", "3"])

    def archive(self, extra=()):
        segmentation_archive(os.path.join(self.assets, SEG_DIR + ".tar.bz2"), extra)

    def env(self, **more):
        return dict({"CORVANE_DIARIZATION_MODELS_BASE": self.server.base + "/"}, **more)

    def test_first_run_downloads_and_unpacks_then_later_runs_do_not(self):
        make_assets(self.assets)
        _, lines, turns = self.diarize(self.wav, env=self.env())
        self.assertEqual(lines[:3], ["DL segmentation.tar.bz2", "DL extracting segmentation", "DL " + EMBEDDING])
        self.assertEqual(turns, [])
        self.assertEqual(sorted(os.listdir(self.models)), sorted([SEG_DIR, EMBEDDING]))
        self.assertEqual(self.server.requests, [
            ("GET", "/speaker-segmentation-models/%s.tar.bz2" % SEG_DIR),
            ("GET", "/speaker-recongition-models/" + EMBEDDING),
        ])
        _, again, _ = self.diarize(self.wav, env=self.env())
        self.assertFalse([line for line in again if line.startswith("DL")])
        self.assertEqual(len(self.server.requests), 2)

    def test_hostile_members_are_never_unpacked(self):
        outside = os.path.join(self.root, "outside")
        cases = [
            ("parent", ("../outside", "file", b"x")),
            ("nested parent", (SEG_DIR + "/../../outside", "file", b"x")),
            ("absolute", (outside, "file", b"x")),
            ("symlink", ("link", "symlink", b"", outside)),
            ("hardlink", ("hard", "hardlink", b"", "/etc/passwd")),
            ("device", ("null", "device")),
        ]
        for name, member in cases:
            with self.subTest(name):
                for entry in os.listdir(self.root):
                    if entry in ("models", "outside"):
                        subprocess.run(["rm", "-rf", os.path.join(self.root, entry)], check=True)
                self.archive([member])
                done, lines, _ = self.diarize(self.wav, env=self.env())
                self.assertIn("DL extracting segmentation", lines)
                self.assertFalse(os.path.lexists(outside))
                self.assertEqual(sorted(os.listdir(self.models)), sorted([SEG_DIR, EMBEDDING]))
                self.assertEqual(os.listdir(os.path.join(self.models, SEG_DIR)), ["model.onnx"])
                self.assertIn("refused archive member", done.stderr)

    def test_digests_are_checked_when_configured(self):
        self.archive()
        good = "%s %s" % (sha256(os.path.join(self.assets, SEG_DIR + ".tar.bz2")),
                          sha256(os.path.join(self.assets, EMBEDDING)))
        wrong = "%s,%s" % (good.split()[0], "0" * 64)
        done, _, turns = self.diarize(self.wav, env=self.env(CORVANE_DIARIZATION_MODELS_SHA256=wrong), check=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertIsNone(turns)
        self.assertIn("SHA-256", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.models, EMBEDDING)))
        self.assertFalse(os.path.exists(os.path.join(self.models, EMBEDDING + ".part")))

        _, lines, turns = self.diarize(self.wav, env=self.env(CORVANE_DIARIZATION_MODELS_SHA256=good))
        self.assertEqual(turns, [])
        self.assertIn("DL " + EMBEDDING, lines)

    def test_a_cut_off_download_leaves_only_the_part_file(self):
        self.archive()
        self.server.cut[EMBEDDING] = 5
        done, _, turns = self.diarize(self.wav, env=self.env(), check=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertIsNone(turns)
        self.assertFalse(os.path.exists(os.path.join(self.models, EMBEDDING)))
        self.assertTrue(os.path.exists(os.path.join(self.models, EMBEDDING + ".part")))

    def test_a_missing_asset_fails_the_run(self):
        self.archive()
        os.remove(os.path.join(self.assets, EMBEDDING))
        done, _, turns = self.diarize(self.wav, env=self.env(), check=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertIsNone(turns)


if __name__ == "__main__":
    unittest.main()
