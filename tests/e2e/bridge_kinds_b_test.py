"""End-to-end checks of the bridge's outline, cite and media kinds: requests sent on the wire as
an agent sends them (token line, one request line, one answer line), with the window's state
pushed through the driver as the front-end pushes it, on real files: workbooks written by
openpyxl and by LibreOffice, subtitles and clips written by ffmpeg."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import SOURCE_DIR, Drive, DriveTestCase  # noqa: E402

FIXTURES = os.path.join(SOURCE_DIR, "tests", "features", "xlsx", "fixtures")
EN_DASH = "\u2013"


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args], check=True, timeout=120)


class BridgeClient:
    """Talks to the app's bridge as an agent's client does: one connection per request."""

    def __init__(self, drive):
        with open(os.path.join(drive.env["CORVANE_DRIVE_DIR"], "app.stderr"), encoding="utf-8", errors="replace") as f:
            match = re.search(r"\[mcp-bridge\] listening on 127\.0\.0\.1:(\d+)\n", f.read())
        assert match, "the app did not announce its bridge"
        self.port = int(match.group(1))
        with open(os.path.join(drive.env["HOME"], ".corvane", "mcp-bridge.token")) as f:
            self.token = f.read().strip()

    def ask(self, kind, **fields):
        request = json.dumps({"kind": kind, **fields}, separators=(",", ":"))
        with socket.create_connection(("127.0.0.1", self.port), timeout=120) as conn:
            conn.sendall(f"{self.token}\n{request}\n".encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        lines = data.decode().splitlines()
        assert len(lines) == 1, lines
        return json.loads(lines[0])


def pane(path, kind, active=True):
    return {"path": path, "kind": kind, "active": active, "mounted_at": 1}


class BridgeKindsTest(DriveTestCase):
    def setUp(self):
        super().setUp()
        self.bridge = BridgeClient(self.drive)
        self.ws = os.path.realpath(os.path.join(self.root, "ws"))
        os.makedirs(self.ws)
        self.drive.call("mcp_bridge_set_workspace_root", {"path": self.ws})

    def show(self, left, right=None):
        self.drive.call("mcp_bridge_set_pane_pair",
                        {"pair": {"mode": "split" if right else "single", "left": left, "right": right, "panes": []}})

    def write(self, name, text):
        path = os.path.join(self.ws, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_outline_and_cite_documents(self):
        md = self.write("notes.md", "# Intro\nHello.\n## Project setup\nRun it.\n### Detail\nx\n## Usage\ny\n")
        html = self.write("page.html", "<head><title>t</title></head>\n<h1 id='Top'>Guide &amp; more</h1>\n"
                                       "<div id=\"box\"><div>in</div></div>\n<h2>Next</h2><p>z</p>\n")
        self.show(pane(md, "md"), pane(html, "html", active=False))

        outline = self.bridge.ask("outline", pane="left")
        self.assertEqual(outline, {"ok": True, "data": {"kind": "md", "pane": "left", "path": md, "items": [
            {"id": None, "level": 1, "line": 0, "text": "Intro"},
            {"id": None, "level": 2, "line": 2, "text": "Project setup"},
            {"id": None, "level": 3, "line": 4, "text": "Detail"},
            {"id": None, "level": 2, "line": 6, "text": "Usage"}]}})
        self.assertEqual(self.bridge.ask("cite", pane="active", anchor="heading:SETUP")["data"]["content"],
                         "## Project setup\nRun it.\n### Detail\nx")
        self.assertEqual(self.bridge.ask("outline", pane="right")["data"]["items"], [
            {"id": "Top", "level": 1, "line": 1, "text": "Guide &amp; more"},
            {"id": None, "level": 2, "line": 3, "text": "Next"}])
        self.assertEqual(self.bridge.ask("cite", pane="right", anchor="id:box")["data"],
                         {"anchor": "id:box", "content": "<div id=\"box\"><div>in</div></div>", "content_type": "html",
                          "kind": "html", "pane": "right", "path": html})
        self.assertEqual(self.bridge.ask("cite", pane="0", anchor="x"),
                         {"ok": False, "error": "invalid pane '0' (use left/right/active)"})

    def test_outline_and_cite_workbooks_of_two_writers(self):
        books = {}
        for name in ("openpyxl.xlsx", "libreoffice.xlsx"):
            books[name] = os.path.join(self.ws, name)
            shutil.copy(os.path.join(FIXTURES, name), books[name])
        self.show(pane(books["openpyxl.xlsx"], "xlsx"), pane(books["libreoffice.xlsx"], "xlsx", active=False))

        self.assertEqual(self.bridge.ask("outline", pane="left")["data"]["items"], [
            {"cols": 6, "rows": 4, "sheet": "Data"}, {"cols": 2, "rows": 2, "sheet": "Sheet2"},
            {"cols": 1, "rows": 1, "sheet": "Hidden"}, {"cols": 0, "rows": 0, "sheet": "Empty"}])
        self.assertEqual(self.bridge.ask("cite", pane="left", anchor="cell:B2:A1")["data"]["content"],
                         "[Data]\nname\tcount\nalpha\t3\n")
        self.assertEqual(self.bridge.ask("cite", pane="left", anchor="Sheet2!*")["data"]["content"], "[Sheet2]\nx\t\n\t42\n")
        self.assertEqual(self.bridge.ask("cite", pane="left", anchor="E1:E2")["data"]["content"],
                         "[Data]\n#ERR(Div0)\n#ERR(NA)\n")
        self.assertEqual(self.bridge.ask("cite", pane="left", anchor="Sheet2!A1:XFD1048576")["data"]["content"],
                         "[Sheet2]\n\t\t\n\tx\t\n\t\t42\n")

        self.assertEqual(self.bridge.ask("outline", pane="right")["data"]["items"], [{"cols": 3, "rows": 4, "sheet": "calc"}])
        self.assertEqual(self.bridge.ask("cite", pane="right", anchor="A3:C4")["data"]["content"],
                         "[calc]\nBusan\t3349016\t1.5\nDaegu, north\t\t-0.125\n")
        self.assertEqual(self.bridge.ask("cite", pane="right", anchor="A0"),
                         {"ok": False, "error": "row in 'A0' must be >= 1"})

    def test_video_cites_its_sidecar_or_its_live_cues(self):
        video = os.path.join(self.ws, "talk.mp4")
        ffmpeg("-f", "lavfi", "-i", "color=black:s=32x32:d=3:r=5", "-pix_fmt", "yuv420p", video)
        self.show(pane(video, "video"))
        expected = f"[0:01.000{EN_DASH}0:02.500] hello\n"

        self.assertEqual(self.bridge.ask("cite", pane="left", anchor="1.5"),
                         {"ok": False, "error": f"no .vtt sidecar found for {video}"})
        self.drive.call("mcp_bridge_set_live_subtitles",
                        {"path": video, "cues": [{"start": 1, "end": 2.5, "text": "hello"}]})
        self.assertEqual(self.bridge.ask("cite", pane="left", anchor="time:1.5")["data"]["content"], expected)
        self.assertEqual(self.bridge.ask("outline", pane="left")["data"]["items"],
                         [{"end": 2.5, "start": 1.0, "text": "hello"}])

        # A sidecar written by ffmpeg itself, from SubRip.
        srt = self.write("source.srt", "1\n00:00:01,000 --> 00:00:02,500\nhello\n\n2\n00:00:05,000 --> 00:00:06,000\nlater\n")
        ffmpeg("-i", srt, "-c:s", "webvtt", os.path.join(self.ws, "talk.en.vtt"))
        self.drive.call("mcp_bridge_set_live_subtitles", {"path": video, "cues": None})
        self.assertEqual(self.bridge.ask("cite", pane="left", anchor="0:00-0:02")["data"]["content"], expected)
        self.assertEqual(len(self.bridge.ask("outline", pane="left")["data"]["items"]), 2)

    def test_markers_subtitles_and_scenes(self):
        clip = os.path.join(self.ws, "clip.mp4")
        ffmpeg("-f", "lavfi", "-i", "color=red:s=64x64:d=2:r=10", "-f", "lavfi", "-i", "color=blue:s=64x64:d=2:r=10",
               "-filter_complex", "[0][1]concat=n=2:v=1", "-pix_fmt", "yuv420p", clip)
        legacy = self.write("clip.bookmarks.json", '[{"t":30,"id":"mk_old","kind":"review"}]')
        for t in (10, 20):
            answer = self.bridge.ask("video_review_marker_add", file_path=clip, t_sec=t)
            self.assertTrue(answer["ok"], answer)
        self.assertFalse(os.path.exists(legacy))
        with open(os.path.join(self.ws, ".corvane", "bookmarks", "clip.json")) as f:
            self.assertEqual([m["t"] for m in json.load(f)], [10, 20, 30])

        srt = os.path.join(self.ws, "subs.srt")
        ffmpeg("-i", self.write("subs.vtt", "WEBVTT\n\n00:00:01.000 --> 00:00:04.000\nfirst\n\n"
                                             "00:00:58.500 --> 00:00:59.000\nsecond\n"), srt)
        shifted = self.bridge.ask("video_subtitle_align", file_path=srt, offset_sec=1.5)
        self.assertEqual(shifted, {"ok": True, "data": {"offset_sec": 1.5, "path": srt, "shifted": 2}})
        with open(srt, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("00:00:02,500 --> 00:00:05,500", text)
        self.assertIn("00:01:00,000 --> 00:01:00,500", text)
        # Still a SubRip file that ffmpeg reads, with the shifted times.
        converted = os.path.join(self.ws, "check.vtt")
        ffmpeg("-i", srt, "-f", "webvtt", converted)
        with open(converted, encoding="utf-8") as f:
            cues = re.findall(r"^(\S+) --> (\S+)", f.read(), re.M)
        self.assertEqual(cues, [("00:02.500", "00:05.500"), ("01:00.000", "01:00.500")])
        backups = os.listdir(os.path.join(self.ws, ".corvane", "file-backup"))
        self.assertEqual(len(backups), 1)
        self.assertTrue(backups[0].startswith("subs.srt.bak-"), backups)

        scenes = self.bridge.ask("video_scene_detect", file_path=clip)
        self.assertTrue(scenes["ok"], scenes)
        self.assertEqual(scenes["data"]["count"], 1, scenes)
        self.assertAlmostEqual(scenes["data"]["scene_times_sec"][0], 2.0, delta=0.15)
        self.assertEqual(scenes["data"]["threshold"], 0.4)

        outside = tempfile.mkdtemp(prefix="corvane-outside-")
        self.addCleanup(shutil.rmtree, outside, ignore_errors=True)
        other = os.path.join(os.path.realpath(outside), "x.mp4")
        open(other, "w").close()
        self.assertEqual(self.bridge.ask("video_bookmarks", path=other)["error"],
                         f"refused: {other} is outside the current workspace. Open the file in Corvane Pro first or "
                         "pass a path under the workspace root.")


class MissingFfmpegTest(unittest.TestCase):
    """An app whose search path has no ffmpeg."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir)
        os.symlink(shutil.which("python3"), os.path.join(bin_dir, "python3"))
        self.drive.env["PATH"] = bin_dir
        # The app extends its search path from the login shell at start-up; without a shell
        # the path stays the one given here.
        self.drive.env.pop("SHELL", None)
        self.drive.start()
        self.addCleanup(self.drive.stop)

    def test_scene_detection_reports_the_missing_program(self):
        ws = os.path.realpath(os.path.join(self.root, "ws"))
        os.makedirs(ws)
        clip = os.path.join(ws, "clip.mp4")
        open(clip, "w").close()
        self.drive.call("mcp_bridge_set_workspace_root", {"path": ws})
        answer = BridgeClient(self.drive).ask("video_scene_detect", file_path=clip, threshold=0.3)
        self.assertFalse(answer["ok"])
        self.assertTrue(answer["error"].startswith("DEPENDENCY_MISSING:"), answer)
        report = json.loads(answer["error"][len("DEPENDENCY_MISSING:"):])
        self.assertEqual(list(report), ["dep_id", "dep_label", "purpose", "install_via", "brew_present"])
        self.assertEqual(report["dep_id"], "ffmpeg")
        self.assertEqual(report["purpose"], "비디오 씬 감지")
        events = self.drive.wait_events("corvane:dependency-missing", 1)
        self.assertEqual(len(events), 1)
        self.assertEqual(events[0]["payload"]["dep_label"], "FFmpeg")


if __name__ == "__main__":
    unittest.main()
