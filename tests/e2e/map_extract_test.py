"""The knowledge map's extraction through the headless app: the extract command against a fake
chat endpoint, its progress events as the windows receive them, the index rebuilt at the end,
partial refreshes during a build, and an agent CLI as the extractor."""

import json
import os
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from dispatch_util import AgentKitTestCase  # noqa: E402
from fake_openai import FakeOpenAi  # noqa: E402

def sqlite_rows(db_file, sql, *params):
    # Read-only, so the check itself cannot change the file.
    with sqlite3.connect(f"file:{db_file}?mode=ro", uri=True) as conn:
        return conn.execute(sql, params).fetchall()


def record(summary, **more):
    return json.dumps({"summary": summary, **more}, ensure_ascii=False)


class MapExtract(AgentKitTestCase):
    def setUp(self):
        super().setUp()
        self.fake = FakeOpenAi()
        self.addCleanup(self.fake.stop)

    def workspace(self, files):
        root = os.path.join(self.root, "ws")
        os.makedirs(root, exist_ok=True)
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return root

    def db(self, root):
        return os.path.join(root, ".corvane", "workspace_map.db")

    def build(self, root, model="cheap-model", extractor="api", incremental=False):
        return self.drive.call("workspace_map_build", {
            "workspacePath": root, "presetId": "openai", "endpoint": self.fake.base(), "model": model,
            "apiKey": "sk-test", "incremental": incremental, "extractor": extractor, "synthesize": False,
            "twoPass": False})

    def test_extract_command_writes_records_reports_progress_and_rebuilds_the_index(self):
        # The fake answers "fake answer: " + the user message, so a body that is a record comes
        # back as that record.
        root = self.workspace({
            "notes/board.md": "# 보드\n\n" + record("보드에서 측정한 ACLR 결과", canonical="TRUE",
                                                   confidence="0.8", doc_date="2024-03-05"),
            "spec.html": "<p>" + record("timing budget &amp; margins") + "</p>",
            "plain.md": "no record here",
        })
        scanned = self.drive.call("workspace_map_scan", {"workspacePath": root})
        self.assertEqual(scanned["kept"], 3)

        answer = self.drive.call("workspace_map_extract", {
            "workspacePath": root, "presetId": "openai", "endpoint": self.fake.base(), "model": "cheap-model",
            "apiKey": None})
        self.assertEqual(list(answer.items()), [("total", 3), ("extracted", 2), ("skipped", 1), ("failed", 0)])

        rows = sqlite_rows(self.db(root), "SELECT rel_path, summary, canonical, extraction_confidence, doc_date, "
                                          "extractor_model FROM documents ORDER BY rel_path")
        self.assertEqual(rows[0][:2], ("notes/board.md", "보드에서 측정한 ACLR 결과"))
        self.assertEqual(rows[0][2:], (1, 0.8, "2024-03-05", "cheap-model"))
        self.assertEqual(rows[2][:2], ("spec.html", "timing budget & margins"))
        self.assertIsNone(rows[1][1])
        # The full-text index holds the new summaries once the pass has ended.
        found = sqlite_rows(self.db(root), "SELECT d.rel_path FROM documents_fts JOIN documents d "
                                           "ON d.id = documents_fts.rowid WHERE documents_fts MATCH ?", '"margins"')
        self.assertEqual(found, [("spec.html",)])

        events = [e["payload"] for e in self.drive.wait_events("workspace_map:extract-progress", 4)]
        self.assertEqual(len(events), 4)
        self.assertEqual([e["done"] for e in events], [1, 2, 3, 3])
        self.assertEqual(sorted(e["current_rel_path"] for e in events[:3]),
                         ["notes/board.md", "plain.md", "spec.html"])
        self.assertEqual(events[3], {"current_rel_path": "", "done": 3, "total": 3, "workspace_path": root})

    def test_thirty_documents_give_one_partial_refresh(self):
        root = self.workspace({f"d{i:02}.md": record(f"document number {i}") for i in range(30)})
        summary = self.build(root)
        self.assertEqual((summary["kept"], summary["extracted"]), (30, 30))
        progress = self.drive.wait_events("workspace_map:extract-progress", 31)
        self.assertEqual(len(progress), 31)
        refreshes = self.drive.events("workspace_map:partial-refresh")
        self.assertEqual([e["payload"] for e in refreshes], [{"workspace_path": root}])

    def test_an_agent_cli_extracts_read_only_and_is_named_as_the_model(self):
        root = self.workspace({"a.md": "[fake:json]" + record("from the agent", topics=["rf"])})
        summary = self.build(root, model="", extractor="claude")
        self.assertEqual(summary["extracted"], 1)
        self.assertEqual(sqlite_rows(self.db(root), "SELECT summary, extractor_model, topics FROM documents"),
                         [("from the agent", "claude", '["rf"]')])
        calls = self.agent_calls()
        self.assertEqual(len(calls), 1)
        argv = calls[0]["argv"]
        self.assertEqual(argv[argv.index("--permission-mode") + 1], "plan")
        self.assertEqual(calls[0]["env"]["CORVANE_DISPATCH_READONLY"], "1")
        self.assertEqual(self.fake.requests(), [])


if __name__ == "__main__":
    unittest.main()
