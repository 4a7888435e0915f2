#!/usr/bin/env python3
"""Scheduled assistant tasks through the app: the first scheduler pass after start-up, run now,
moving tasks between stores, node reports announced once."""

import json
import os
import time
import unittest

from dispatch_util import AgentKitTestCase


def task(task_id, prompt, **extra):
    base = {"id": task_id, "title": f"Task {task_id}", "prompt": prompt, "cwd": "", "cli": "claude",
            "schedule": {"kind": "once", "atUnix": int(time.time()) - 3600}}
    base.update(extra)
    return base


def write_store(path, tasks):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump({"tasks": tasks}, f)


class FirstPass(AgentKitTestCase):
    def prepare_env(self, env):
        write_store(os.path.join(env["HOME"], ".corvane", "assistant-tasks.json"),
                    [task("due", "[fake:answer]"), task("later", "x", schedule={"kind": "interval", "everyMins": 60})])

    def wait_for_run(self, task_id, timeout=120.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for t in self.drive.call("assistant_task_list"):
                if t["id"] == task_id and t["lastRun"]:
                    return t
            time.sleep(0.2)
        self.fail(f"{task_id} never ran")

    def test_a_passed_once_task_runs_right_after_start_up_and_ends_disabled(self):
        ran = self.wait_for_run("due")
        self.assertFalse(ran["enabled"])
        self.assertEqual(ran["lastRun"]["summary"], "fake claude answer")
        self.assertTrue(ran["lastRun"]["ok"])
        later = [t for t in self.drive.call("assistant_task_list") if t["id"] == "later"][0]
        self.assertIsNone(later["lastRun"])
        self.assertGreater(later["nextRun"], time.time())
        notices = [e["payload"] for e in self.drive.wait_events("corvane:notify", 1)]
        self.assertIn("Assistant · Task due", [n.get("title") for n in notices])
        self.assertEqual(self.agent_calls()[0]["env"]["CORVANE_DISPATCH_READONLY"], "1")


class Commands(AgentKitTestCase):
    def test_run_now_upsert_and_node_reports(self):
        self.assertFails("no such task", "assistant_task_run_now", {"id": "missing"})
        listed = self.drive.call("assistant_task_upsert", {"task": task("a", "[fake:answer]", enabled=False)})
        self.assertEqual([t["id"] for t in listed], ["a"])
        after = self.drive.call("assistant_task_run_now", {"id": "a"})
        self.assertEqual(after[0]["lastRun"]["summary"], "fake claude answer")
        self.assertFalse(after[0]["enabled"])

        inbox = os.path.join(self.root, "inbox")
        os.makedirs(inbox)
        moved = dict(after[0], executor="node", lastRun=None)
        self.drive.call("assistant_task_upsert", {"task": moved, "inboxPath": inbox})
        corvane = os.path.join(self.home, ".corvane")
        with open(os.path.join(corvane, "assistant-tasks.json")) as f:
            self.assertEqual(f.read(), '{\n  "tasks": []\n}')
        with open(os.path.join(corvane, "assistant-tasks-node.json")) as f:
            node = json.load(f)["tasks"]
        self.assertEqual(node[0]["lastRun"]["summary"], "fake claude answer")  # kept across the move
        with open(os.path.join(inbox, "assistant-tasks.json")) as f:
            self.assertEqual(json.load(f)["tasks"][0]["id"], "a")

        report = {"taskId": "a", "title": "Task a", "cwd": "", "summary": "done on the node", "ok": True, "at": 4242}
        self.assertIsNone(self.drive.call("assistant_node_ping", report))
        self.assertIsNone(self.drive.call("assistant_node_ping", report))
        titles = [e["payload"].get("body") for e in self.drive.events("corvane:notify")]
        self.assertEqual(titles.count("done on the node"), 1)
        listed = self.drive.call("assistant_task_list", {"inboxPath": inbox})
        self.assertEqual(listed[0]["lastRun"]["summary"], "done on the node")

        self.assertFails("invalid args `task` for command `assistant_task_upsert`: unknown variant `hourly`, "
                         "expected one of `interval`, `daily`, `weekly`, `once`",
                         "assistant_task_upsert", {"task": task("b", "x", schedule={"kind": "hourly"})})

    def test_drafts_wait_for_approval_and_a_failed_send_keeps_them(self):
        self.drive.call("assistant_task_upsert", {"task": task("m", "[fake:answer]", emailTo=" boss@corp.example ")})
        self.drive.call("assistant_task_run_now", {"id": "m"})
        self.drive.call("assistant_task_run_now", {"id": "m"})
        drafts = self.drive.call("assistant_pending_list")
        self.assertEqual(len(drafts), 1)
        self.assertEqual(drafts[0]["recipient"], "boss@corp.example")
        # The agent answers prose, not "sent": the approval fails and the draft stays.
        self.assertFails("fake claude answer", "assistant_pending_approve", {"id": drafts[0]["id"]})
        self.assertEqual(len(self.drive.call("assistant_pending_list")), 1)
        self.assertEqual(self.drive.call("assistant_pending_reject", {"id": drafts[0]["id"]}), [])
        self.assertIsNone(self.drive.call("assistant_allowlist_set", {"recipients": [" @corp.example ", " "]}))
        self.assertEqual(self.drive.call("assistant_allowlist_get"), ["@corp.example"])


if __name__ == "__main__":
    unittest.main()
