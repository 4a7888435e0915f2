"""End-to-end checks of the bridge kinds that change and list workspace files, seen from outside:
a peer sends the token line and one request line and reads one answer line, the state is pushed
the way the front-end pushes it, and the events are those the app emitted."""

import json
import os
import re
import socket
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bridge_test import app_stderr  # noqa: E402
from drive_util import DriveTestCase  # noqa: E402

OUTSIDE = ("refused: {} is outside the current workspace. Open the file in Corvane Pro first or pass a path under the "
           "workspace root.")


class BridgeKindsTest(DriveTestCase):
    def setUp(self):
        super().setUp()
        match = re.search(r"\[mcp-bridge\] listening on 127\.0\.0\.1:(\d+)\n", app_stderr(self.drive))
        self.assertIsNotNone(match, app_stderr(self.drive))
        self.port = int(match.group(1))
        with open(os.path.join(self.drive.env["HOME"], ".corvane", "mcp-bridge.token")) as f:
            self.token = f.read().strip()
        self.ws = os.path.realpath(os.path.join(self.root, "ws"))
        os.makedirs(self.ws)
        self.drive.call("mcp_bridge_set_workspace_root", {"path": self.ws})

    def ask(self, request, timeout=30.0):
        """One request on its own connection: the token line, the request line, one answer line."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as conn:
            conn.sendall((self.token + "\n" + json.dumps(request) + "\n").encode())
            conn.shutdown(socket.SHUT_WR)
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        lines = data.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        return json.loads(lines[0])

    def write(self, relative, text, mode=None):
        path = os.path.join(self.ws, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def read(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def test_apply_edit_backs_up_keeps_the_mode_and_announces(self):
        target = self.write("notes/a.md", "hello x", mode=0o640)
        answer = self.ask({"kind": "apply_edit", "path": target, "find": "x", "replace": "y"})
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(self.read(target), "hello y")
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
        backups = os.listdir(os.path.join(self.ws, "notes", ".corvane", "file-backup"))
        self.assertEqual(len(backups), 1)
        self.assertRegex(backups[0], r"^a\.md\.bak-\d+$")
        self.assertEqual(self.read(answer["data"]["backup_path"]), "hello x")
        self.assertEqual(answer["data"]["path"], target)

        names = [e["event"] for e in self.drive.events()
                 if e["event"] in ("corvane:ai-file-edit", "corvane:apply-edit-reload")]
        self.assertEqual(names, ["corvane:ai-file-edit", "corvane:apply-edit-reload"])
        self.assertEqual(self.drive.events("corvane:apply-edit-reload")[0]["payload"], target)

        # A link inside the workspace to a file outside it: refused, naming where it leads.
        secret = os.path.join(self.root, "secret.txt")
        with open(secret, "w") as f:
            f.write("x")
        os.symlink(secret, os.path.join(self.ws, "innocent.md"))
        self.assertEqual(self.ask({"kind": "apply_edit", "path": os.path.join(self.ws, "innocent.md"),
                                   "find": "x", "replace": "y"}),
                         {"ok": False, "error": OUTSIDE.format(os.path.realpath(secret))})
        self.assertEqual(self.read(secret), "x")

    def test_a_bash_peer_on_dev_tcp(self):
        target = self.write("b.md", "one two")
        request = json.dumps({"kind": "apply_edit", "path": target, "find": "two", "replace": "three"})
        script = ('exec 3<>/dev/tcp/127.0.0.1/"$PORT"; printf "%s\\n%s\\n" "$TOKEN" "$REQUEST" >&3; '
                  'IFS= read -r line <&3; printf "%s" "$line" | jq -c .data.bytes_after')
        done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, PORT=str(self.port), TOKEN=self.token, REQUEST=request))
        self.assertEqual((done.returncode, done.stdout.strip()), (0, "9"), done.stderr)
        self.assertEqual(self.read(target), "one three")

    def test_notebook_round_trip(self):
        notebook = self.write("lab.htmlnote", json.dumps({"v": 1, "kind": "htmlnote", "pages": [{"n": 1}]}))
        answer = self.ask({"kind": "notebook_text_set", "path": notebook, "page": 1, "text": "hi"})
        self.assertEqual(answer, {"ok": True, "data": {"id": "ai-1-1", "page": 1}})
        text = self.read(notebook)
        self.assertEqual(text, json.dumps(json.loads(text), separators=(",", ":"), sort_keys=True,
                                          ensure_ascii=False))
        bad = self.ask({"kind": "notebook_strokes_set", "path": notebook, "page": 1, "strokes": [{"p": []}]})
        self.assertEqual(bad, {"ok": False, "error": "a stroke needs at least one point"})
        self.assertEqual(self.read(notebook), text)
        summary = self.ask({"kind": "notebook_read", "path": notebook})
        self.assertEqual(summary["data"]["pages"][0]["texts"][0]["text"], "hi")

    def test_tree_and_file_listing(self):
        for name in ("node_modules/x.js", ".git/HEAD", "build", "a.txt", "C.md", "B/inner.md", "docs/Guide.MD"):
            self.write(name, "x")
        tree = self.ask({"kind": "workspace_tree"})["data"]
        self.assertEqual([e["path"] for e in tree["entries"]],
                         ["B", "docs", "a.txt", "C.md", "B/inner.md", "docs/Guide.MD"])
        files = self.ask({"kind": "workspace_files", "kinds": ["MD"]})["data"]
        self.assertEqual(list(files["by_kind"]), ["md"])
        self.assertEqual(files["counts"], {"md": 3})

        outside = os.path.realpath(self.root)
        for kind in ("workspace_tree", "workspace_files", "hyperframes"):
            self.assertEqual(self.ask({"kind": kind, "root": self.root}),
                             {"ok": False, "error": OUTSIDE.format(outside)}, kind)

        loop = os.path.join(self.ws, "loop")
        os.makedirs(loop)
        os.symlink(".", os.path.join(loop, "a"))
        os.symlink(".", os.path.join(loop, "b"))
        looped = self.ask({"kind": "workspace_tree", "root": loop, "max_depth": 40, "max_entries": 1000000},
                          timeout=10)
        self.assertEqual([e["path"] for e in looped["data"]["entries"]], ["a", "b"])

    def test_hyperframes_through_the_bridge_and_the_command(self):
        self.write("promo/hyperframes.json", "{}")
        self.write("promo/index.html", "<html>")
        self.write("promo/renders/index.mp4", "")
        found = self.ask({"kind": "hyperframes"})["data"]
        self.assertEqual(found["pairs"], [{"composition": os.path.join(self.ws, "promo", "index.html"),
                                           "output": os.path.join(self.ws, "promo", "renders", "index.mp4"),
                                           "stem": "index"}])
        self.assertEqual(self.drive.call("mcp_bridge_detect_hyperframes", {"root": self.ws}), found)

    def test_links_round_trip_and_a_damaged_file_stays(self):
        self.write("docs/a.md", "a")
        # A relative endpoint is a place in the workspace, whatever the app's working folder.
        made = self.ask({"kind": "link", "from": {"path": "docs/../docs/a.md", "anchor": "Intro"},
                         "to": {"path": os.path.join(self.ws, "b.md")}, "label": "cites"})
        self.assertTrue(made["ok"], made)
        listed = self.ask({"kind": "links"})["data"]
        self.assertEqual(listed["total"], 1)
        item = listed["items"][0]
        self.assertEqual((item["from"], item["to"], item["label"]),
                         ({"anchor": "Intro", "path": "docs/a.md"}, {"anchor": None, "path": "b.md"}, "cites"))

        links = os.path.join(self.ws, ".corvane", "links.json")
        damaged = '{"version":1,"kind":"links"}'
        with open(links, "w") as f:
            f.write(damaged)
        refused = self.ask({"kind": "link", "from": {"path": "x"}, "to": {"path": "y"}})
        self.assertFalse(refused["ok"])
        self.assertTrue(refused["error"].endswith("; won't overwrite"), refused)
        self.assertEqual(self.read(links), damaged)

    def test_video_tab_seek_and_voice_recording(self):
        self.assertEqual(self.ask({"kind": "video_info"}), {"ok": False, "error": "no active video tab"})
        self.drive.call("mcp_bridge_set_video_state", {"video": {
            "path": "/v/clip.mp4", "duration": 10, "current_time": 2.5, "width": 640, "height": 360,
            "mime": "video/mp4", "subtitle_langs": ["en"]}})
        info = self.ask({"kind": "video_info"})["data"]
        self.assertEqual((info["current_time"], info["has_subtitles"]), (2.5, True))

        self.assertEqual(self.ask({"kind": "video_seek", "t": 4}), {"ok": True, "data": {"queued": True, "t": 4.0}})
        self.assertEqual(self.ask({"kind": "video_seek", "t": -1}),
                         {"ok": False, "error": "seek time must be a non-negative finite number"})
        self.assertTrue(self.ask({"kind": "video_seek", "t": 5, "path": "/v/clip.mp4"})["ok"])
        # The bridge answers before the event reaches the driver's record of the app's output.
        seeks = self.drive.wait_events("corvane:video-seek", 2, timeout=60)
        self.assertEqual([e["payload"]["t"] for e in seeks], [4.0, 5.0])
        self.assertLess(seeks[0]["payload"]["tick"], seeks[1]["payload"]["tick"])

        self.assertEqual(self.ask({"kind": "voice_record_start", "label": "idea"}),
                         {"ok": True, "data": {"queued": True}})
        self.assertEqual(self.drive.events("corvane:voice-record-start")[0]["payload"],
                         {"file_path": None, "label": "idea"})
        self.assertEqual(self.ask({"kind": "voice_list"}),
                         {"ok": False, "error": "no active file and no file_path given"})
        self.assertEqual(self.ask({"kind": "browser_screenshot"}),
                         {"ok": False, "error": "no active browser session (call browser_open first)"})


if __name__ == "__main__":
    unittest.main()
