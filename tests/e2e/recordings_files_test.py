"""End-to-end checks of the recordings library through tools/drive on real files: the scans and
their guard, the list and its index, action items ticked in the summary, an espeak-ng recording
imported through ffmpeg with its progress events, placement beside a document, a move to another
workspace, a route suggestion against the chat fake, the bridge's voice kinds and the agents'
recordings_search through a real `corvane --mcp-server`."""

import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from drive_util import DriveTestCase  # noqa: E402
from fake_openai import FakeOpenAi  # noqa: E402
from link_bridge import Bridge  # noqa: E402
from mcp_test import McpServer  # noqa: E402
from requires import need  # noqa: E402

SUMMARY = "# 요약\n\n## Action items\n- [ ] Send the deck\n- [x] Book the room\n\n## Notes\n- [ ] not an item\n"


def ffprobe(*args):
    done = subprocess.run(["ffprobe", "-v", "error", *args], check=True, capture_output=True, text=True, timeout=120)
    return done.stdout.strip()


def ffprobe_duration(path):
    return float(ffprobe("-show_entries", "format=duration", "-of", "default=nw=1:nk=1", path))


def local_stamp(seconds, zone=None):
    """`date`'s local wall time of an instant in the memo names' form."""
    env = dict(os.environ, **({"TZ": zone} if zone else {}))
    return subprocess.run(["date", "-d", f"@{seconds}", "+%Y-%m-%d_%H-%M"], check=True, capture_output=True,
                          text=True, env=env).stdout.strip()


def speak(path, words):
    """A short spoken recording: espeak-ng's WAV, as an mp3 through ffmpeg."""
    wav = path + ".wav"
    subprocess.run(["espeak-ng", "-w", wav, words], check=True, capture_output=True, timeout=120)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav, path], check=True,
                   capture_output=True, timeout=120)
    os.remove(wav)


class RecordingsFilesTest(DriveTestCase):
    def setUp(self):
        need(self, "ffmpeg", "ffprobe", "espeak-ng")
        super().setUp()
        self.ws = os.path.realpath(os.path.join(self.root, "ws"))
        self.docs = os.path.join(self.ws, "docs")
        self.voice = os.path.join(self.docs, ".corvane-voice")
        os.makedirs(self.voice)
        self.put(os.path.join(self.docs, "plan.md"), "# Plan\n")
        self.older = os.path.join(self.voice, "2025-03-01_09-00_plan.m4a")
        self.newer = os.path.join(self.voice, "2025-03-02_10-30_plan.m4a")
        speak(self.older, "the quarterly budget meeting")
        shutil.copy(self.older, self.newer)
        self.put(self.older + ".transcript.json", json.dumps({"text": "The quarterly BUDGET meeting"}))
        self.put(os.path.join(self.voice, "2025-03-02_10-30_plan.minutes.md"), "# Minutes\n\nWe planned the launch.\n")
        self.put(os.path.join(self.voice, "2025-03-02_10-30_plan.summary.md"), SUMMARY)
        self.put(os.path.join(self.docs, ".corvane-notes", "plan-1740816900123.txt"), "typed")

    def put(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def read(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def test_list_index_scans_and_action_items(self):
        call = self.drive.call
        rows = call("recordings_list", {"workspacePath": self.ws})
        self.assertEqual([(r["filename"], r["label"], r["source_file"], r["status"]) for r in rows],
                         [("2025-03-02_10-30_plan.m4a", "plan", "plan.md", "done"),
                          ("2025-03-01_09-00_plan.m4a", "plan", "plan.md", "transcribed")])
        self.assertAlmostEqual(rows[0]["duration_sec"], rows[1]["duration_sec"], places=3)
        self.assertGreater(rows[0]["duration_sec"], 0.5)
        self.assertEqual(rows[1]["transcript_preview"], "The quarterly BUDGET meeting")
        self.assertEqual(list(rows[0]), ["path", "filename", "label", "created_at_ms", "size_bytes", "duration_sec",
                                         "source_file", "has_transcript", "has_minutes", "has_summary", "status"])

        # Durations are ffprobe's own reading of each memo.
        for row in rows:
            self.assertEqual(row["duration_sec"], ffprobe_duration(row["path"]), row["path"])

        index_path = os.path.join(self.ws, ".corvane", "recordings.index.json")
        index_text = self.read(index_path)
        self.assertFalse(index_text.endswith("\n"))
        index = json.loads(index_text)
        # Byte for byte the text Python's own writer gives for the same content.
        self.assertEqual(index_text, json.dumps(index, indent=2, ensure_ascii=False))
        self.assertEqual((index["schema_version"], index["writer"]), (1, "hub"))
        self.assertRegex(index["updated_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d$")
        self.assertEqual([r["rel_path"] for r in index["recordings"]],
                         ["docs/.corvane-voice/2025-03-02_10-30_plan.m4a", "docs/.corvane-voice/2025-03-01_09-00_plan.m4a"])
        self.assertEqual(call("recordings_manifest_read", {"workspacePath": self.ws}), index)

        scan = call("voice_workspace_all_scan", {"workspaceRoot": self.ws})
        self.assertEqual([(e["source_file_stem"], [m["filename"] for m in e["memos"]]) for e in scan],
                         [("plan", ["2025-03-02_10-30_plan.m4a", "2025-03-01_09-00_plan.m4a"])])
        notes = call("notes_workspace_all_scan", {"workspaceRoot": self.ws})
        self.assertEqual([(e["source_file_stem"], e["notes"][0]["created_at_ms"]) for e in notes],
                         [("plan", 1740816900123)])
        hits = call("voice_search", {"workspaceRoot": self.ws, "query": "budget"})
        self.assertEqual([(h["filename"], h["snippet"]) for h in hits],
                         [("2025-03-01_09-00_plan.m4a", "The quarterly BUDGET meeting")])
        self.assertEqual(list(call("voice_list_for_dir", {"dirPath": self.docs})), ["plan"])
        self.assertFails("not a directory: " + self.older, "notes_workspace_all_scan", {"workspaceRoot": self.older})

        detail = call("recording_detail", {"m4aPath": self.newer})
        self.assertEqual(list(detail), ["minutes_md", "summary_md"])
        self.assertEqual(call("recording_detail", {"m4aPath": self.older})["transcript"],
                         {"text": "The quarterly BUDGET meeting", "created_at_ms": 0})
        with open(self.older + ".transcript.json", "w") as f:
            json.dump({"text": "t", "segments": [{"start_sec": 0.1, "end_sec": 1.25, "text": "t"}]}, f)
        self.assertEqual(call("recording_detail", {"m4aPath": self.older})["transcript"]["segments"],
                         [{"start_sec": 0.1, "end_sec": 1.25, "text": "t"}])
        self.assertFails("recording_detail: path must be a .m4a inside a .corvane-voice/ folder", "recording_detail",
                         {"m4aPath": os.path.join(self.docs, "plan.md")})

        items = call("recordings_action_items", {"workspacePath": self.ws})
        summary = os.path.join(self.voice, "2025-03-02_10-30_plan.summary.md")
        self.assertEqual([(i["text"], i["done"], i["line"], i["recording_label"], i["summary_path"]) for i in items],
                         [("Send the deck", False, 3, "plan.md", summary), ("Book the room", True, 4, "plan.md", summary)])
        self.assertIsNone(call("action_item_set_done", {"summaryPath": summary, "line": 3, "done": True}))
        self.assertEqual(self.read(summary), SUMMARY.replace("- [ ] Send", "- [x] Send"))
        self.assertFails("line out of range", "action_item_set_done", {"summaryPath": summary, "line": 99, "done": True})
        self.assertEqual([i["done"] for i in call("recordings_action_items", {"workspacePath": self.ws})], [True, True])

        self.assertIsNone(call("recording_delete", {"m4aPath": self.older, "includeDerived": True}))
        self.assertFalse(os.path.exists(self.older + ".transcript.json"))
        self.assertFails("refusing to delete: not a recording under .corvane-voice/", "recording_delete",
                         {"m4aPath": os.path.join(self.docs, "plan.md"), "includeDerived": False})

    def test_import_with_progress_place_and_move(self):
        call = self.drive.call
        source = os.path.join(self.root, "Weekly: sync?.mp3")
        speak(source, "hello from the weekly sync")
        subprocess.run(["touch", "-d", "2025-03-01 09:15:42", source], check=True)
        imported = call("recordings_import", {"workspacePath": self.ws, "sourcePath": source})
        stamp = local_stamp(int(os.stat(source).st_mtime))
        self.assertEqual(stamp, "2025-03-01_09-15")
        self.assertEqual(imported, os.path.join(self.ws, ".corvane-voice", stamp + "_Weekly sync.m4a"))
        self.assertEqual(ffprobe("-select_streams", "a:0", "-show_entries", "stream=codec_name,sample_rate,channels",
                                 "-of", "csv=p=0", imported), "aac,44100,1")
        fracs = [e["payload"]["frac"] for e in self.drive.events("recordings-import:progress")]
        self.assertGreaterEqual(len(fracs), 2)
        self.assertEqual(fracs[-1], 1.0)
        self.assertTrue(all(0.0 <= f <= 1.0 for f in fracs), fracs)
        self.assertEqual(fracs, sorted(fracs), "the progress only rises")
        again = call("recordings_import", {"workspacePath": self.ws, "sourcePath": source})
        self.assertEqual(again, imported[:-len(".m4a")] + "_2.m4a")
        text = os.path.join(self.root, "notes.txt")
        self.put(text, "x")
        self.assertFails("Not a supported audio file (.txt)", "recordings_import",
                         {"workspacePath": self.ws, "sourcePath": text})

        # A scanned page from the phone is copied byte for byte under its stamp and label.
        image = os.path.join(self.root, "Page One.HEIC")
        self.put(image, "image bytes")
        subprocess.run(["touch", "-d", "2025-03-01 09:15:42", image], check=True)
        scanned = call("scan_import", {"workspacePath": self.ws, "sourcePath": image})
        self.assertEqual(scanned, os.path.join(self.ws, ".corvane-vision", "2025-03-01_09-15_Page One.heic"))
        self.assertEqual(self.read(scanned), "image bytes")
        self.assertEqual(call("scan_import", {"workspacePath": self.ws, "sourcePath": image}),
                         os.path.join(self.ws, ".corvane-vision", "2025-03-01_09-15_Page One_1.heic"))
        self.assertFails("Not a supported image file (.txt)", "scan_import", {"workspacePath": self.ws, "sourcePath": text})
        self.assertFails("Source file not found", "scan_import",
                         {"workspacePath": self.ws, "sourcePath": os.path.join(self.root, "gone.png")})

        placed = call("transcript_place_beside", {"audioPath": self.newer, "docPath": os.path.join(self.docs, "plan.md")})
        self.assertEqual(placed["name"], "plan.전사.2025-03-02_10-30_plan.md")
        self.assertEqual(self.read(placed["path"]),
                         "# plan — 전사\n\n- 문서: plan.md\n- 녹음: .corvane-voice/2025-03-02_10-30_plan.m4a\n\n---\n\n"
                         "# Minutes\n\nWe planned the launch.\n")
        self.assertFails("this recording has not been transcribed yet", "transcript_place_beside",
                         {"audioPath": self.older, "docPath": os.path.join(self.docs, "plan.md")})

        other = os.path.realpath(os.path.join(self.root, "other"))
        target = os.path.join(other, ".corvane-voice")
        os.makedirs(target)
        # The target already holds a memo of this stem; beside the memo to move lies another one
        # whose name merely begins with its stem.
        self.put(os.path.join(target, "2025-03-02_10-30_plan.m4a"), "already there")
        self.put(os.path.join(self.voice, "2025-03-02_10-30_plan.srt"), "1\n00:00:00,000 --> 00:00:01,000\nhi\n")
        self.put(os.path.join(self.voice, "2025-03-02_10-30_plan.digest.json"), "{}")
        self.put(os.path.join(self.voice, "2025-03-02_10-30_plan.marks.json"), "[]")
        unrelated = os.path.join(self.voice, "2025-03-02_10-30_plan_extra.m4a")
        shutil.copy(self.newer, unrelated)
        self.put(unrelated + ".transcript.json", json.dumps({"text": "extra"}))
        moved = call("recording_move", {"m4aPath": self.newer, "targetWorkspace": other})
        self.assertEqual(moved, os.path.join(target, "2025-03-02_10-30_plan_2.m4a"))
        self.assertEqual(sorted(os.listdir(target)),
                         ["2025-03-02_10-30_plan.m4a", "2025-03-02_10-30_plan_2.digest.json",
                          "2025-03-02_10-30_plan_2.m4a", "2025-03-02_10-30_plan_2.marks.json",
                          "2025-03-02_10-30_plan_2.minutes.md", "2025-03-02_10-30_plan_2.srt",
                          "2025-03-02_10-30_plan_2.summary.md"])
        self.assertEqual(self.read(os.path.join(target, "2025-03-02_10-30_plan.m4a")), "already there")
        self.assertEqual(self.read(os.path.join(target, "2025-03-02_10-30_plan_2.summary.md")), SUMMARY)
        self.assertEqual(sorted(os.listdir(self.voice)),
                         ["2025-03-01_09-00_plan.m4a", "2025-03-01_09-00_plan.m4a.transcript.json",
                          "2025-03-02_10-30_plan_extra.m4a", "2025-03-02_10-30_plan_extra.m4a.transcript.json"])

    def test_route_suggestion_against_the_chat_fake(self):
        fake = FakeOpenAi()
        self.addCleanup(fake.stop)
        minutes = os.path.join(self.voice, "2025-03-02_10-30_plan.minutes.md")
        self.put(minutes, 'launch talk {"index": 1, "confidence": 0.8, "reason": "출시 이야기"}')
        answer = self.drive.call("recording_route_suggest", {
            "transcriptPath": minutes, "workspaces": ["alpha", "launch"], "presetId": "openai",
            "endpoint": fake.base(), "model": "fake-model", "apiKey": None})
        self.assertEqual(answer, {"index": 1, "confidence": 0.8, "reason": "출시 이야기"})
        body = fake.requests()[0]["body"]
        self.assertTrue(body["messages"][1]["content"].startswith("후보 워크스페이스:\n0: alpha\n1: launch\n\n회의 전사:\n\n"))
        self.assertFails("transcript not found: " + self.older + ".minutes.md", "recording_route_suggest", {
            "transcriptPath": self.older + ".minutes.md", "workspaces": [], "presetId": "openai",
            "endpoint": fake.base(), "model": "m", "apiKey": None})

    def test_bridge_kinds_and_the_agents_recordings_search(self):
        self.drive.call("mcp_bridge_set_workspace_root", {"path": self.ws})
        ask = Bridge(self.drive).ask
        listed = ask({"kind": "voice_list", "file_path": os.path.join(self.docs, "plan.md")})
        self.assertTrue(listed["ok"], listed)
        found = ask({"kind": "voice_search", "query": "quarterly"})
        self.assertTrue(found["ok"], found)
        self.assertIn("2025-03-01_09-00_plan.m4a", json.dumps(found["data"]))
        everything = ask({"kind": "voice_workspace_all"})
        self.assertTrue(everything["ok"], everything)
        self.assertIn("2025-03-02_10-30_plan.m4a", json.dumps(everything["data"]))
        # An agent's scan stays inside the workspace it was given.
        outside = os.path.realpath(os.path.join(self.root, "outside"))
        os.makedirs(os.path.join(outside, ".corvane-voice"))
        self.put(os.path.join(outside, ".corvane-voice", "2025-03-03_08-00_x.m4a"), "audio")
        refused = ask({"kind": "voice_workspace_all", "workspace_root": outside})
        self.assertFalse(refused["ok"], refused)
        self.assertNotIn("2025-03-03_08-00_x.m4a", json.dumps(refused))
        elsewhere = ask({"kind": "voice_list", "file_path": os.path.join(outside, "doc.md")})
        self.assertFalse(elsewhere["ok"], elsewhere)

        server = McpServer(self.drive.env)
        self.addCleanup(server.kill)
        server.handshake()
        answer = server.call(1, "tools/call", {"name": "recordings_search", "arguments": {"query": "budget"}})
        body = json.loads(answer["result"]["content"][0]["text"])
        self.assertEqual((body["count"], body["query"], body["workspace"]), (1, "budget", self.ws))
        self.assertEqual(body["matches"][0]["rel_path"], "docs/.corvane-voice/2025-03-01_09-00_plan.m4a")
        self.assertEqual(list(body["matches"][0]), ["date_ms", "duration_sec", "label", "rel_path", "snippet", "status"])
        self.assertEqual(server.finish()[0], 0)

        # The read-only scope offers the search too, with the same answer.
        reader = McpServer(self.drive.env, "--mcp-scope", "read-only")
        self.addCleanup(reader.kill)
        reader.handshake()
        listed = reader.call(2, "tools/list")
        self.assertIn("recordings_search", [t["name"] for t in listed["result"]["tools"]])
        again = reader.call(3, "tools/call", {"name": "recordings_search", "arguments": {"query": "budget"}})
        self.assertEqual(json.loads(again["result"]["content"][0]["text"]), body)
        self.assertEqual(reader.finish()[0], 0)


if __name__ == "__main__":
    unittest.main()
