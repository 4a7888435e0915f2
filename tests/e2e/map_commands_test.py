"""End-to-end checks of the knowledge map's commands in the real app: the snapshot of a workspace
without a map (nothing created), the scan of a tree holding every kind of file the rules keep or
leave out (the database read back with the sqlite3 program), an older map file read without a
change and then brought up to date by the scan, a build against the local fake chat endpoint
found again through the queries, the agents' tools "check_duplicate" and "get_current_status"
answered by real `corvane --mcp-server` processes, in the read-only scope too, and the extraction,
inference, synthesis and recording commands each reached through the driver."""

import hashlib
import json
import os
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bridge_test import app_stderr  # noqa: E402
from drive_util import SOURCE_DIR, DriveTestCase  # noqa: E402
from mcp_test import McpServer  # noqa: E402

FAKE_SERVER = os.path.join(SOURCE_DIR, "tests", "support", "fake_openai_server.py")
EMPTY_MAP = {"built": False, "documents": [], "relations": []}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def sqlite(db, sql):
    done = subprocess.run(["sqlite3", db, sql], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def record_doc(summary, **fields):
    """A document whose text carries its own fact record: the fake endpoint answers a request with
    the request's user text, which holds the document, so the extraction reads this record."""
    record = {"type": "spec", "summary": summary, "topics": ["bench"], **fields}
    return "# Notes\n\n" + json.dumps(record, ensure_ascii=False) + "\n"


class FakeEndpoint:
    """tests/support/fake_openai_server.py as a child process; every request lands in its log."""

    def __init__(self, root):
        self.log = os.path.join(root, "fake-requests.jsonl")
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE_SERVER, self.log], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        port = []
        reader = threading.Thread(target=lambda: port.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout=60)
        assert port and port[0].strip().isdigit(), "the fake endpoint did not start"
        self.base = f"http://127.0.0.1:{int(port[0])}/v1"

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class MapCommandsTest(DriveTestCase):
    def build_args(self, workspace, endpoint, model, **extra):
        args = {"workspacePath": workspace, "presetId": "openai", "endpoint": endpoint, "model": model,
                "apiKey": None, "incremental": False, "extractor": "api", "synthesize": False, "twoPass": False}
        args.update(extra)
        return args

    def test_fresh_workspace_then_the_scan_of_every_kind_of_file(self):
        ws = os.path.join(self.root, "fixture tree")
        os.makedirs(ws)
        self.assertEqual(self.drive.call("workspace_map_list", {"workspacePath": ws}), EMPTY_MAP)
        self.assertEqual(self.drive.call("workspace_map_check_duplicate", {"workspacePath": ws, "query": "x"}), [])
        self.assertEqual(self.drive.call("workspace_map_get_current_status",
                                         {"workspacePath": ws, "topic": "x", "limit": None}), [])
        self.assertFalse(os.path.exists(os.path.join(ws, ".corvane")))

        kept = ["README.MD", "a/x.md", "index.HTML", "report ().md", "report (final).md"]
        counted_not_kept = ["ip/a.md", "RTOS/b.md", "design_1/c.md", "proj.sdk/d.md", "Proj.Vitis/e.md",
                            "report copy.md", "Copy of report.md", "photocopy-log.md", "보고서 복사본.md",
                            "report (2).md", "ps7_init.html", "b/x.md"]
        not_counted = ["page.htm", "notes.markdown", "node_modules/m.md", "deep/er/node_modules/n.md", "x.txt"]
        for n, rel in enumerate(kept + counted_not_kept + not_counted):
            write(os.path.join(ws, rel), f"document {n}\n")
        write(os.path.join(ws, "b/x.md"), "document 1\n")  # the same bytes as a/x.md
        os.symlink(os.path.join(ws, "README.MD"), os.path.join(ws, "link.md"))
        os.symlink(os.path.join(ws, "a"), os.path.join(ws, "linked folder"))

        scan = self.drive.call("workspace_map_scan", {"workspacePath": ws})
        self.assertEqual(list(scan), ["total", "kept", "dropped", "docs"])
        self.assertEqual((scan["total"], scan["kept"], scan["dropped"]), (17, 5, 12))
        self.assertEqual([d["rel_path"] for d in scan["docs"]], kept)
        db = os.path.join(ws, ".corvane", "workspace_map.db")
        self.assertEqual(sqlite(db, "PRAGMA journal_mode;").strip(), "wal")
        self.assertEqual(sqlite(db, "SELECT rel_path FROM documents ORDER BY rel_path;").splitlines(), kept)

        listed = self.drive.call("workspace_map_list", {"workspacePath": ws})
        self.assertTrue(listed["built"])
        self.assertEqual(sorted(d["rel_path"] for d in listed["documents"]), kept)
        self.assertEqual(list(listed["documents"][0]),
                         ["id", "rel_path", "doc_date", "doc_type", "summary", "verdict", "entities", "topics",
                          "canonical", "status", "superseded", "confidence", "cluster"])

    def test_an_old_file_is_read_unchanged_and_migrated_by_the_scan(self):
        ws = os.path.join(self.root, "old map")
        db = os.path.join(ws, ".corvane", "workspace_map.db")
        os.makedirs(os.path.dirname(db))
        write(os.path.join(ws, "new.md"), "uart timing fixed\n")
        write(os.path.join(ws, "old.md"), "uart timing open\n")
        sqlite(db, """
CREATE TABLE documents (id INTEGER PRIMARY KEY, rel_path TEXT UNIQUE, abs_path TEXT, doc_date TEXT,
  content_hash TEXT, type TEXT, chip_rev TEXT, build_target TEXT, summary TEXT, verdict TEXT, entities TEXT,
  topics TEXT, key_claims TEXT, open_questions TEXT, canonical INTEGER DEFAULT 0, status TEXT,
  extraction_confidence REAL, extracted_at TEXT, extractor_model TEXT);
CREATE TABLE relations (id INTEGER PRIMARY KEY, from_doc INTEGER, to_doc INTEGER, type TEXT, confidence REAL,
  source TEXT CHECK(source IN ('llm','human')), evidence TEXT, created_at TEXT, confirmed_at TEXT);
CREATE VIRTUAL TABLE documents_fts USING fts5(summary, key_claims, content='documents', content_rowid='id');
INSERT INTO documents (id, rel_path, doc_date, summary) VALUES (1, 'new.md', '2024-02-01', 'uart timing fixed');
INSERT INTO documents (id, rel_path, doc_date, summary) VALUES (2, 'old.md', '2024-01-01', 'uart timing open');
INSERT INTO relations (from_doc, to_doc, type, source) VALUES (1, 2, 'supersedes', 'llm');
INSERT INTO relations (from_doc, to_doc, type, source) VALUES (1, 2, 'supersedes', 'human');
INSERT INTO relations (from_doc, to_doc, type, source) VALUES (1, 2, 'supersedes', 'llm');
INSERT INTO documents_fts(documents_fts) VALUES('rebuild');
""")
        before = md5(db)

        listed = self.drive.call("workspace_map_list", {"workspacePath": ws})
        self.assertEqual([(d["rel_path"], d["superseded"], d["cluster"]) for d in listed["documents"]],
                         [("new.md", False, ""), ("old.md", True, "")])
        self.assertEqual(len(listed["relations"]), 3)
        status = self.drive.call("workspace_map_get_current_status", {"workspacePath": ws, "topic": "uart"})
        self.assertEqual(status, [{"rel_path": "new.md", "summary": "uart timing fixed", "verdict": "",
                                   "doc_date": "2024-02-01", "canonical": False, "status": "current"}])
        dups = self.drive.call("workspace_map_check_duplicate", {"workspacePath": ws, "query": "timing", "limit": 0})
        self.assertEqual(dups, [])
        self.assertEqual(md5(db), before, "a lookup changed the file")
        self.assertEqual(os.listdir(os.path.dirname(db)), ["workspace_map.db"])

        self.drive.call("workspace_map_scan", {"workspacePath": ws})
        self.drive.call("workspace_map_scan", {"workspacePath": ws})
        self.assertEqual(sqlite(db, "SELECT from_doc, to_doc, type, source FROM relations;").splitlines(),
                         ["1|2|supersedes|human"])
        self.assertEqual(sqlite(db, "SELECT name FROM sqlite_master WHERE name = 'idx_relations_unique';").strip(),
                         "idx_relations_unique")
        columns = sqlite(db, "SELECT name FROM pragma_table_info('documents');").split()
        self.assertEqual(columns[-3:], ["supersedes", "source", "cluster_label"])
        self.assertNotIn("[workspace_map] migration", app_stderr(self.drive))

    def test_build_against_the_fake_endpoint_then_the_agents_tools(self):
        fake = FakeEndpoint(self.root)
        self.addCleanup(fake.stop)
        ws = os.path.join(self.root, "built")
        write(os.path.join(ws, "a.md"), record_doc("zebra crossing timing"))
        write(os.path.join(ws, "docs/b.md"), record_doc("quokka board bring-up"))
        write(os.path.join(ws, "plain.md"), "no record in this one\n")

        refused = self.failure_text("workspace_map_build", self.build_args(ws, fake.base, "status-401"))
        self.assertEqual(refused, "Zuzaredav Ido extraction aborted on the first document — check the extractor "
                                  "(status-401): API key rejected (HTTP 401)")
        self.assertEqual(len(fake.requests()), 1)

        summary = self.drive.call("workspace_map_build", self.build_args(ws, fake.base, "fake-model"))
        self.assertEqual(list(summary.items()), [("scanned", 3), ("kept", 3), ("extracted", 2), ("skipped", 1),
                                                 ("failed", 0), ("relations", 0)])
        progress = [e["payload"] for e in self.drive.events("workspace_map:build-progress")]
        self.assertEqual(progress, [{"phase": "scan", "workspace_path": ws},
                                    {"phase": "extract", "total": 3, "workspace_path": ws},
                                    {"phase": "scan", "workspace_path": ws},
                                    {"phase": "extract", "total": 3, "workspace_path": ws},
                                    {"phase": "done", "relations": 0, "workspace_path": ws}])
        found = self.drive.call("workspace_map_check_duplicate", {"workspacePath": ws, "query": "quokka"})
        self.assertEqual([(m["rel_path"], m["summary"], m["topics"]) for m in found],
                         [("docs/b.md", "quokka board bring-up", ["bench"])])
        db = os.path.join(ws, ".corvane", "workspace_map.db")
        self.assertEqual(sqlite(db, "SELECT rowid FROM documents_fts WHERE documents_fts MATCH '\"zebra\"';").split(),
                         sqlite(db, "SELECT id FROM documents WHERE rel_path = 'a.md';").split())

        # The agents' tools, in the process an agent starts, against the app's workspace.
        self.drive.call("mcp_bridge_set_workspace_root", {"path": ws})
        for scope in ((), ("--mcp-scope", "read-only")):
            server = McpServer(self.drive.env, *scope)
            self.addCleanup(server.kill)
            server.handshake()
            answer = server.call(1, "tools/call", {"name": "check_duplicate", "arguments": {"query": "zebra"}})
            body = json.loads(answer["result"]["content"][0]["text"])
            self.assertEqual((body["count"], [m["rel_path"] for m in body["matches"]]), (1, ["a.md"]), scope)
            answer = server.call(2, "tools/call", {"name": "get_current_status",
                                                   "arguments": {"topic": "board", "limit": 5}})
            body = json.loads(answer["result"]["content"][0]["text"])
            self.assertEqual([(c["rel_path"], c["status"]) for c in body["current"]], [("docs/b.md", "current")])
            self.assertEqual(server.finish()[0], 0)

        # A workspace without a map: empty answers, and still no map.
        bare = os.path.join(self.root, "bare")
        os.makedirs(bare)
        self.drive.call("mcp_bridge_set_workspace_root", {"path": bare})
        server = McpServer(self.drive.env, "--mcp-scope", "read-only")
        self.addCleanup(server.kill)
        server.handshake()
        answer = server.call(1, "tools/call", {"name": "get_current_status", "arguments": {"topic": "board"}})
        self.assertEqual(json.loads(answer["result"]["content"][0]["text"])["count"], 0)
        self.assertEqual(server.finish()[0], 0)
        self.assertFalse(os.path.exists(os.path.join(bare, ".corvane", "workspace_map.db")))

    def test_extract_infer_synthesize_and_recordings_through_their_commands(self):
        fake = FakeEndpoint(self.root)
        self.addCleanup(fake.stop)
        ws = os.path.join(self.root, "specs")
        write(os.path.join(ws, "spec_v2.md"), record_doc("clock plan", doc_date="2024-01-01", entities=["RARE_SIG"]))
        write(os.path.join(ws, "spec_v3.md"), record_doc("clock plan, revised", doc_date="2024-02-01",
                                                         entities=["RARE_SIG"]))
        chat = {"workspacePath": ws, "presetId": "openai", "endpoint": fake.base, "model": "fake-model"}

        self.assertFails("command workspace_map_extract missing required key presetId", "workspace_map_extract",
                         {"workspacePath": ws})
        self.drive.call("workspace_map_scan", {"workspacePath": ws})
        extracted = self.drive.call("workspace_map_extract", chat)
        self.assertEqual(list(extracted.items()), [("total", 2), ("extracted", 2), ("skipped", 0), ("failed", 0)])
        self.assertEqual(self.drive.call("workspace_map_infer_relations", {"workspacePath": ws}), 1)
        listed = self.drive.call("workspace_map_list", {"workspacePath": ws})
        self.assertEqual(listed["relations"], [{"from_path": "spec_v3.md", "to_path": "spec_v2.md",
                                                "rel_type": "derived-from", "confidence": 0.55, "source": "llm"}])
        self.assertEqual([d["rel_path"] for d in listed["documents"]], ["spec_v3.md", "spec_v2.md"])

        # The echoed document list is no synthesis answer: the command fails and keeps the relations.
        self.assertFails("could not parse the synthesis JSON from the model", "workspace_map_synthesize",
                         {**chat, "extractor": "api", "twoPass": False})
        self.assertEqual(len(self.drive.call("workspace_map_list", {"workspacePath": ws})["relations"]), 1)

        summary = os.path.join(ws, "rec", "meeting.summary.md")
        write(summary, "# Meeting\n\n## 한 줄 요약\n\n| a | b |\n- [ ] todo\nBoard bring-up agreed.\n\n"
                       "### Power\n### Clocks\n")
        self.assertIsNone(self.drive.call("recordings_add_to_map", {"workspacePath": ws, "summaryPath": summary}))
        self.assertFails("summary file not found", "recordings_add_to_map",
                         {"workspacePath": ws, "summaryPath": os.path.join(ws, "rec", "missing.summary.md")})
        status = self.drive.call("workspace_map_get_current_status", {"workspacePath": ws, "topic": "bring-up"})
        self.assertEqual(status, [{"rel_path": "rec/meeting.summary.md",
                                   "summary": "Board bring-up agreed. — Power, Clocks", "verdict": "",
                                   "doc_date": status[0]["doc_date"], "canonical": False, "status": "current"}])


if __name__ == "__main__":
    unittest.main()
