"""End-to-end checks of the workspace extras through the running app: notebook covers (rendered by
a real SVG renderer), the workspace memo and the agent bridge's workspace_memo request, zip
browsing against Info-ZIP's own lister, and the active document."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import CommandFailed, DriveTestCase  # noqa: E402
from mcp_test import McpServer  # noqa: E402

PATH_ELEMENT = ('<path d="M620.0 438.5L620.0 877.0" fill="none" stroke="#141414" stroke-width="5.0" '
                'stroke-opacity="1" stroke-linecap="round" stroke-linejoin="round"/>')


def bridge_exchange(port, lines, timeout=30.0):
    """Sends the lines on one connection and returns the reply lines."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
        conn.sendall("".join(line + "\n" for line in lines).encode())
        conn.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.decode().splitlines()


class WorkspaceExtrasTest(DriveTestCase):
    def setUp(self):
        super().setUp()
        self.home = self.drive.env["HOME"]
        self.files = os.path.join(self.root, "files")
        os.makedirs(self.files)

    def path(self, *parts):
        return os.path.join(self.files, *parts)

    def test_notebook_cover_draws_the_first_page(self):
        note = self.path("lab.htmlnote")
        with open(note, "w") as f:
            json.dump({"v": 1, "kind": "htmlnote", "title": " Lab ", "pages": [
                {"n": 1, "deskInk": [{"p": [[0.5, 0.25], [0.5, 0.5]]}]}, {"n": 2}]}, f)
        cover = self.drive.call("notebook_cover", {"path": note})
        self.assertEqual(list(cover), ["png", "svg", "title", "pages"])
        self.assertEqual((cover["png"], cover["title"], cover["pages"]), (None, "Lab", 2))
        self.assertIn(PATH_ELEMENT, cover["svg"])
        svg = self.path("cover.svg")
        with open(svg, "w") as f:
            f.write(cover["svg"])
        rendered = subprocess.run(["rsvg-convert", "-o", self.path("cover.png"), svg], capture_output=True,
                                  text=True, timeout=120)
        self.assertEqual(rendered.returncode, 0, rendered.stderr)

        blank = self.path("blank.htmlnote")
        open(blank, "w").close()
        answer = self.drive.run("call", "notebook_cover", json.dumps({"path": blank}))
        self.assertEqual(answer.stdout.strip(), '{"png":null,"svg":null,"title":null,"pages":0}')

    def bridge(self):
        with open(os.path.join(self.drive.env["CORVANE_DRIVE_DIR"], "app.stderr"), errors="replace") as f:
            match = re.search(r"\[mcp-bridge\] listening on 127\.0\.0\.1:(\d+)\n", f.read())
        self.assertIsNotNone(match)
        with open(os.path.join(self.home, ".corvane", "mcp-bridge.token")) as f:
            return int(match.group(1)), f.read().strip()

    def test_memo_is_consumed_by_an_agent_once_per_edit(self):
        ws = self.path("ws")
        os.makedirs(ws)
        memo_file = os.path.join(ws, ".corvane", "memo.json")
        state = self.drive.call("workspace_memo_get", {"workspaceRoot": ws})
        self.assertEqual(state, {"current": "", "editedAt": 0, "readAt": 0, "editSeq": 0, "readSeq": 0,
                                 "history": []})
        self.assertEqual(list(state), ["current", "editedAt", "readAt", "editSeq", "readSeq", "history"])
        self.assertFalse(os.path.exists(os.path.join(ws, ".corvane")))
        self.assertEqual(self.drive.call("workspace_memo_set", {"workspaceRoot": ws, "text": "Run the tests"})["editSeq"], 1)

        port, token = self.bridge()
        self.drive.call("mcp_bridge_set_workspace_root", {"path": ws})
        expected = {"ok": True, "data": {"memo": "Run the tests", "workspace_root": ws}}
        for round_ in range(2):
            replies = bridge_exchange(port, [token, '{"kind":"workspace_memo"}'])
            self.assertEqual([json.loads(line) for line in replies], [expected], round_)
            with open(memo_file) as f:
                text = f.read()
            stored = json.loads(text)
            self.assertEqual((stored["readSeq"], stored["editSeq"], len(stored["history"])), (1, 1, 1), round_)
            self.assertFalse(text.endswith("\n"))
            self.assertTrue(text.startswith('{\n  "current": "Run the tests",\n  "editedAt": '), text)
        events = self.drive.wait_events("corvane:memo-consumed", 2, timeout=30)
        self.assertEqual([(e["target"], e["payload"]) for e in events], [("*", ws), ("*", ws)])

        # The MCP tool forwards to the same request: the agent reads the memo as pretty JSON.
        server = McpServer(self.drive.env)
        self.addCleanup(server.kill)
        server.handshake()
        answer = server.call(5, "tools/call", {"name": "corvane_workspace_memo", "arguments": {}})
        self.assertEqual(answer["result"], {"content": [{"type": "text", "text": json.dumps(
            expected["data"], indent=2, sort_keys=True, ensure_ascii=False)}], "isError": False})
        self.assertEqual(server.finish(), (0, ""))
        self.assertEqual(len(self.drive.events("corvane:memo-consumed")), 3)

        archived = self.drive.call("workspace_memo_archive", {"workspaceRoot": ws})
        self.assertEqual((archived["current"], len(archived["history"])), ("", 2))
        self.assertEqual([json.loads(line) for line in bridge_exchange(port, [token, '{"kind":"workspace_memo"}'])],
                         [{"ok": True, "data": {"memo": "", "workspace_root": ws}}])
        self.assertFails("workspace_root is not a directory: " + os.path.join(ws, "nope"), "workspace_memo_set",
                         {"workspaceRoot": os.path.join(ws, "nope"), "text": "x"})

    def test_zip_archives_list_open_and_extract_safely(self):
        archive = self.path("a.zip")
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in [("docs/", ""), ("docs/a.txt", "alpha"), ("docs/b/c.md", "c" * 5000),
                               ("__MACOSX/", ""), ("__MACOSX/docs/._a.txt", "fork"), ("docs/._a.txt", "fork"),
                               ("caf\u00e9.txt", "utf-8"), ("../evil.txt", "evil"), ("/abs.txt", "abs"),
                               ("a/../../b", "up")]:
                z.writestr(name, data)
        listed = self.drive.call("archive_list", {"path": archive})
        unzip = subprocess.run(["unzip", "-Z1", archive], capture_output=True, text=True, check=True)
        expected = [n for n in unzip.stdout.splitlines() if not n.startswith("__MACOSX/") and n != "docs/._a.txt"]
        self.assertEqual([e["name"] for e in listed], expected)
        self.assertEqual(listed[0], {"name": "docs/", "size": 0, "is_dir": True})
        self.assertEqual(list(listed[0]), ["name", "size", "is_dir"])

        dest = self.path("out", "here")
        self.assertEqual(self.drive.call("archive_extract", {"path": archive, "destDir": dest}), 3)
        found = sorted(os.path.relpath(os.path.join(d, f), self.files) for d, _, fs in os.walk(self.files) for f in fs)
        self.assertEqual(found, ["a.zip", "out/here/caf\u00e9.txt", "out/here/docs/a.txt", "out/here/docs/b/c.md"])

        copy = self.drive.call("archive_read_entry", {"path": archive, "entry": "docs/b/c.md"})
        self.assertRegex(copy, r"/corvane-zip-\d+/c\.md$")
        with open(copy) as f:
            self.assertEqual(f.read(), "c" * 5000)
        self.assertFails("entry is a directory", "archive_read_entry", {"path": archive, "entry": "docs/"})
        self.assertFails("entry Docs/a.txt: not found", "archive_read_entry", {"path": archive, "entry": "Docs/a.txt"})
        self.assertFails("command archive_extract missing required key destDir", "archive_extract", {"path": archive})

        src = self.path("src")
        os.makedirs(src)
        for name in ("plain.txt", "secret.txt"):
            with open(os.path.join(src, name), "w") as f:
                f.write(name)
        encrypted = self.path("enc.zip")
        subprocess.run(["zip", "-q", encrypted, "plain.txt"], cwd=src, check=True)
        subprocess.run(["zip", "-q", "-e", "-P", "pw", encrypted, "secret.txt"], cwd=src, check=True)
        self.assertFails("No password provided", "archive_list", {"path": encrypted})
        missing = self.path("missing.zip")
        self.assertFails(f"open {missing}: No such file or directory", "archive_list", {"path": missing})

    def test_active_document_follows_the_recent_workspaces(self):
        self.assertEqual(self.drive.run("call", "active_doc_get").stdout.strip(),
                         '{"path":null,"outside":false,"at":0,"scroll":null,"scroll_seq":0,"handoff_seq":0,'
                         '"annot_seq":0,"busy":null}')
        ws = self.path("ws")
        doc = os.path.join(ws, "notes", "a.md")
        os.makedirs(os.path.dirname(doc))
        open(doc, "w").close()
        os.makedirs(os.path.join(self.home, ".corvane"), exist_ok=True)
        with open(os.path.join(self.home, ".corvane", "recent.json"), "w") as f:
            json.dump([{"name": "ws", "path": ws}], f)

        self.assertIsNone(self.drive.call("active_doc_scroll", {"ratio": 0.5}))  # before any document: dropped
        self.assertIsNone(self.drive.call("active_doc_set", {"path": doc}))
        got = self.drive.call("active_doc_get")
        self.assertEqual((got["path"], got["outside"], got["scroll_seq"]), (doc, False, 0))
        self.assertGreater(got["at"], 0)

        self.drive.call("active_doc_scroll", {"ratio": 1.7})
        self.assertIn('"scroll":1.0,"scroll_seq":1', self.drive.run("call", "active_doc_get").stdout)
        self.drive.call("active_doc_annot_touch")
        self.drive.call("active_doc_set", {"path": "/etc/hostname"})
        got = self.drive.call("active_doc_get")
        self.assertEqual((got["path"], got["outside"], got["scroll"], got["scroll_seq"], got["annot_seq"]),
                         (None, True, None, 1, 1))
        self.assertFails("invalid args `ratio` for command `active_doc_scroll`: invalid type: string \"x\", "
                         "expected f64", "active_doc_scroll", {"ratio": "x"})


if __name__ == "__main__":
    unittest.main()
