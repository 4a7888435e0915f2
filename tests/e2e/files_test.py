"""End-to-end checks of workspace files through the driver: listing, reading, writing, the
local file server and a directory watcher, on a real folder."""

import os
import sys
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import DriveTestCase  # noqa: E402


class WorkspaceFilesTest(DriveTestCase):
    def setUp(self):
        super().setUp()
        self.workspace = os.path.join(self.root, "my notes")
        os.makedirs(os.path.join(self.workspace, "docs"))
        os.makedirs(os.path.join(self.workspace, ".git"))
        with open(os.path.join(self.workspace, "Todo.MD"), "w") as f:
            f.write("# Todo\n- 한글 항목\n")

    def test_list_read_and_create(self):
        entries = self.drive.call("list_files", {"path": self.workspace})
        self.assertEqual([(e["name"], e["file_type"]) for e in entries], [("docs", "folder"), ("Todo.MD", "md")])
        self.assertEqual(list(entries[1].keys()), ["name", "path", "file_type", "modified", "size"])
        self.assertEqual(self.drive.call("read_file", {"path": os.path.join(self.workspace, "Todo.MD")}),
                         "# Todo\n- 한글 항목\n")
        self.drive.call("create_text_file", {"parentDir": self.workspace, "name": "new.md", "content": "hi"})
        with open(os.path.join(self.workspace, "new.md")) as f:
            self.assertEqual(f.read(), "hi")
        self.assertEqual(self.failure_text("list_files", {"path": os.path.join(self.workspace, "Todo.MD")}),
                         "Path is not a directory: " + os.path.join(self.workspace, "Todo.MD"))

    def test_file_server_serves_the_workspace_only(self):
        port = self.drive.call("start_server", {"path": self.workspace})
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/Todo.MD", timeout=10) as answer:
            self.assertEqual(answer.status, 200)
            self.assertEqual(answer.read().decode(), "# Todo\n- 한글 항목\n")
            self.assertEqual(answer.headers["Access-Control-Allow-Origin"], "corvane://localhost")
        for path, status in (("/missing.md", 404), ("/%2E%2E/%2E%2E/etc/passwd", 403)):
            with self.assertRaises(urllib.error.HTTPError) as failure:
                urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10)
            self.assertIn(failure.exception.code, (status, 404), path)
        self.drive.call("stop_server", {"port": port})

    def test_watcher_reports_changes(self):
        self.drive.call("watch_directory", {"path": self.workspace})
        with open(os.path.join(self.workspace, "fresh.md"), "w") as f:
            f.write("x")
        events = self.drive.wait_events("file-changed", 1)
        self.assertIn(os.path.join(os.path.realpath(self.workspace), "fresh.md"), [e["payload"] for e in events])
        self.drive.call("stop_watching", {"path": self.workspace})


if __name__ == "__main__":
    unittest.main()
