"""The knowledge map's scan and recording commands through the headless app: a path that is no
folder, and a recording summary that lies outside the workspace next to a workspace document of
the same name."""

import os
import sqlite3
import sys
import tempfile
import unittest
from contextlib import closing

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import DriveTestCase  # noqa: E402


def sqlite_rows(db_file, sql):
    # Read-only, through the URI form, so the check itself cannot change the file.
    with closing(sqlite3.connect(f"file:{db_file}?mode=ro", uri=True)) as conn:
        return conn.execute(sql).fetchall()


class MapScan(DriveTestCase):
    def workspace(self, files):
        root = os.path.join(self.root, "ws")
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return root

    def test_a_path_that_is_no_folder_is_refused(self):
        missing = os.path.join(self.root, "missing")
        self.assertFails(f"workspace path is not a directory: {missing}", "workspace_map_scan",
                         {"workspacePath": missing})
        self.assertFalse(os.path.exists(missing))

    def test_an_outside_recording_leaves_the_workspace_document_of_its_name_alone(self):
        root = self.workspace({"standup.summary.md": "the workspace's own notes\n"})
        self.drive.call("workspace_map_scan", {"workspacePath": root})
        db_file = os.path.join(root, ".corvane", "workspace_map.db")
        before = sqlite_rows(db_file, "SELECT * FROM documents")

        outside = tempfile.mkdtemp(dir=self.root)
        summary = os.path.join(outside, "standup.summary.md")
        with open(summary, "w", encoding="utf-8") as f:
            f.write("# Standup\n\n## 한 줄 요약\n보드 전원 이슈 정리\n\n### 전원\n### 일정\n")
        self.assertIsNone(self.drive.call("recordings_add_to_map",
                                          {"workspacePath": root, "summaryPath": summary}))

        self.assertEqual(sqlite_rows(db_file, "SELECT * FROM documents WHERE rel_path = 'standup.summary.md'"),
                         before)
        [(rel, kind, line, source, model)] = sqlite_rows(
            db_file, "SELECT rel_path, type, summary, source, extractor_model FROM documents "
                     "WHERE rel_path != 'standup.summary.md'")
        self.assertRegex(rel, r"^external/[0-9a-f]{8}/standup\.summary\.md$")
        self.assertEqual((kind, line, source, model),
                         ("recording", "보드 전원 이슈 정리 — 전원, 일정", "human", "recording-hub"))

        self.assertFails("summary file not found", "recordings_add_to_map",
                         {"workspacePath": root, "summaryPath": summary[:-3] + ".MD"})


if __name__ == "__main__":
    unittest.main()
