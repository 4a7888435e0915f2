"""End-to-end checks of phone jobs through a shared folder, headless: the watcher announcing a job
file that a test writes as a phone would, processing with the fake agent kit (a plain command, a
versioned write, undo and redo on a real git repository), the checks that keep a job to the inbox
folder and to this desktop's workspaces, the roster, claims, and the stop of the watcher."""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import shutil  # noqa: E402
import tempfile  # noqa: E402

import requires  # noqa: E402
from dispatch_util import KIT, AgentKitTestCase  # noqa: E402
from drive_util import CommandFailed, Drive  # noqa: E402

NODE = "desk-e2e"


def write_job(inbox, stem, **members):
    job = {"hub": NODE, "kind": "corvane-job", "status": "pending", "stem": stem, "v": 1, "requester": "phone"}
    job.update(members)
    with open(os.path.join(inbox, f".{stem}.job.json"), "w", encoding="utf-8") as f:
        json.dump(job, f)


def read_job(inbox, stem):
    with open(os.path.join(inbox, f".{stem}.job.json"), encoding="utf-8") as f:
        return json.load(f)


class PhoneJobsTest(AgentKitTestCase):
    def prepare_env(self, env):
        env["CORVANE_NODE_ID"] = NODE
        env.pop("CORVANE_NODE_NAME", None)
        self.inbox = os.path.join(self.root, "inbox")
        os.makedirs(self.inbox)
        self.workspace = os.path.join(self.root, "ws")
        os.makedirs(self.workspace)
        git = ["git", "-C", self.workspace, "-c", "user.name=t", "-c", "user.email=t@example.invalid"]
        subprocess.run(["git", "init", "-q", self.workspace], check=True)
        with open(os.path.join(self.workspace, "notes.txt"), "w") as f:
            f.write("first\n")
        subprocess.run(git + ["add", "."], check=True)
        subprocess.run(git + ["commit", "-qm", "start"], check=True)
        state = os.path.join(env["HOME"], ".corvane")
        os.makedirs(state, exist_ok=True)
        with open(os.path.join(state, "recent.json"), "w") as f:
            json.dump([{"name": "ws", "path": self.workspace}], f)

    def wait_job(self, stem, statuses, timeout=60.0):
        deadline = time.monotonic() + timeout
        job = None
        while time.monotonic() < deadline:
            try:
                job = read_job(self.inbox, stem)
            except (OSError, ValueError):
                job = None
            if job and job.get("status") in statuses:
                return job
            time.sleep(0.1)
        self.fail(f"job {stem} never reached {statuses}: {job}")

    def received(self, stem, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for event in self.drive.events("job:received"):
                if event["payload"]["stem"] == stem:
                    return event["payload"]
            time.sleep(0.1)
        self.fail(f"job {stem} was never announced")

    def process(self, stem):
        return self.drive.call("phone_job_process", {"inboxPath": self.inbox, "stem": stem})

    def test_identity(self):
        self.assertEqual(self.drive.call("device_identity"), {"id": NODE, "defaultName": NODE, "platform": "linux"})

    def test_a_phone_command_is_announced_processed_and_answered_in_place(self):
        self.assertIsNone(self.drive.call("phone_job_watch", {"inboxPath": self.inbox}))
        write_job(self.inbox, "cmd1", op="command", command="What is here?", workspaceRoot=self.workspace)
        write_job(self.inbox, "foreign", op="command", command="x", workspaceRoot=self.workspace, hub="someone-else")
        payload = self.received("cmd1")
        self.assertEqual(payload, {"stem": "cmd1", "op": "command", "sourceFile": "", "targetWorkspace": "",
                                   "workspaceRoot": self.workspace, "text": "", "requester": "phone",
                                   "inboxPath": self.inbox})
        self.assertIsNone(self.process("cmd1"))
        job = self.wait_job("cmd1", ("done", "error"))
        self.assertEqual(job["status"], "done", job)
        self.assertTrue(job["commandResult"])
        self.assertEqual(job["requester"], "phone")
        calls = self.agent_calls()
        self.assertEqual(len(calls), 1)
        self.assertEqual(calls[0]["cwd"], self.workspace)
        # The file is the system's layout: sorted keys, two spaces, no final newline.
        with open(os.path.join(self.inbox, ".cmd1.job.json"), encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text, json.dumps(job, indent=2, sort_keys=True, ensure_ascii=False))
        self.assertEqual([e for e in self.drive.events("job:received") if e["payload"]["stem"] == "foreign"], [])

        # Stopped, the watcher leaves a new job pending.
        self.drive.call("phone_job_watch_stop")
        announced = len(self.drive.events("job:received"))
        write_job(self.inbox, "late", op="command", command="x", workspaceRoot=self.workspace)
        time.sleep(9)  # more than two polling intervals, to show nothing is looking any more
        self.assertEqual(len(self.drive.events("job:received")), announced)
        self.assertEqual(read_job(self.inbox, "late")["status"], "pending")

    def test_write_undo_and_redo_on_a_real_repository(self):
        write_job(self.inbox, "w1", op="command", write=True, command="[fake:write] add a file",
                  workspaceRoot=self.workspace)
        self.assertIsNone(self.process("w1"))
        job = read_job(self.inbox, "w1")
        self.assertEqual((job["status"], job["changed"], job["canUndo"], job["canRedo"]), ("done", True, True, False),
                         job)
        self.assertEqual(job["workspaceRoot"], self.workspace)
        wrote = os.path.join(self.workspace, "agent-wrote.txt")
        self.assertTrue(os.path.exists(wrote))

        write_job(self.inbox, "u1", op="undo", workspaceRoot=self.workspace)
        self.assertIsNone(self.process("u1"))
        job = read_job(self.inbox, "u1")
        self.assertEqual((job["status"], job["canUndo"], job["canRedo"]), ("done", False, True), job)
        self.assertNotIn("processing", json.dumps(job))
        self.assertFalse(os.path.exists(wrote))

        write_job(self.inbox, "u2", op="undo", workspaceRoot=self.workspace)
        with self.assertRaises(CommandFailed) as failure:
            self.process("u2")
        self.assertEqual(failure.exception.text, "nothing to undo")
        self.assertEqual(read_job(self.inbox, "u2")["error"], "nothing to undo")

        write_job(self.inbox, "r1", op="redo", workspaceRoot=self.workspace)
        self.assertIsNone(self.process("r1"))
        job = read_job(self.inbox, "r1")
        self.assertEqual((job["status"], job["canUndo"], job["canRedo"]), ("done", True, False), job)
        self.assertTrue(os.path.exists(wrote))

    def test_a_job_reaches_only_the_inbox_and_this_desktops_workspaces(self):
        other = os.path.join(self.root, "not-a-workspace")
        os.makedirs(other)
        secret = os.path.join(self.root, "secret.m4a")
        with open(secret, "w") as f:
            f.write("private")
        cases = [
            ("s1", {"op": "scan", "sourceFile": secret}, None, "sourceFile is outside the inbox folder"),
            ("s2", {"op": "command", "command": "ls", "workspaceRoot": other}, None,
             "workspaceRoot is not a workspace of this desktop"),
            ("s3", {"op": "command", "write": True, "command": "[fake:write] x", "workspaceRoot": other},
             "workspaceRoot is not a workspace of this desktop", "workspaceRoot is not a workspace of this desktop"),
            ("s4", {"op": "undo", "workspaceRoot": other}, "workspaceRoot is not a workspace of this desktop",
             "workspaceRoot is not a workspace of this desktop"),
            ("s5", {"op": "undo"}, "undo/redo job missing workspaceRoot", "undo/redo job missing workspaceRoot"),
        ]
        for stem, members, command_error, job_error in cases:
            write_job(self.inbox, stem, **members)
            if command_error:
                with self.assertRaises(CommandFailed) as failure:
                    self.process(stem)
                self.assertEqual(failure.exception.text, command_error, stem)
            else:
                self.assertIsNone(self.process(stem), stem)
            job = read_job(self.inbox, stem)
            self.assertEqual((job["status"], job["error"]), ("error", job_error), stem)
        self.assertEqual(self.agent_calls(), [])
        self.assertFalse(os.path.exists(os.path.join(other, "agent-wrote.txt")))

        # Terminal input only into a session this desktop publishes.
        self.drive.call("phone_job_watch", {"inboxPath": self.inbox})
        write_job(self.inbox, "t1", op="terminal_input", sessionId=1, text="echo owned")
        self.assertEqual(self.wait_job("t1", ("done", "error"))["error"], "no terminal session")
        write_job(self.inbox, "t2", op="terminal_input", sessionId="1")
        self.assertEqual(self.wait_job("t2", ("done", "error"))["error"], "no sessionId")
        self.drive.call("phone_job_watch_stop")

        for name, args in [("phone_job_read", {"inboxPath": self.inbox, "stem": "../x"}),
                           ("phone_job_update", {"inboxPath": self.inbox, "stem": "a/b", "patch": {}})]:
            with self.assertRaises(CommandFailed) as failure:
                self.drive.call(name, args)
            self.assertEqual(failure.exception.text, "invalid or missing stem")

    def test_job_files_roster_and_claims(self):
        args = {"inboxPath": self.inbox, "stem": "cap", "op": "recording", "sourceFile": "/x/cap.m4a",
                "targetWorkspace": self.workspace, "hub": "other-desk"}
        self.assertIsNone(self.drive.call("phone_job_create", args))
        job = self.drive.call("phone_job_read", {"inboxPath": self.inbox, "stem": "cap"})
        self.assertEqual(list(job), ["hub", "kind", "op", "requester", "sourceFile", "status", "stem",
                                     "targetWorkspace", "v"])
        self.assertEqual(job["requester"], NODE)
        self.drive.call("phone_job_update", {"inboxPath": self.inbox, "stem": "cap", "patch": {"status": "done"}})
        self.assertEqual(self.drive.call("phone_job_read", {"inboxPath": self.inbox, "stem": "cap"})["status"], "done")
        self.assertIsNone(self.drive.call("phone_job_remove", {"inboxPath": self.inbox, "stem": "cap"}))
        self.assertIsNone(self.drive.call("phone_job_remove", {"inboxPath": self.inbox, "stem": "cap"}))
        with self.assertRaises(CommandFailed) as failure:
            self.drive.call("phone_job_read", {"inboxPath": self.inbox, "stem": "cap"})
        self.assertEqual(failure.exception.text, "job not found")

        now = int(time.time() * 1000) // 120000 * 120000
        device = {"id": NODE, "name": "Desk", "platform": "linux", "designated": True, "whisper": False,
                  "vision": True, "lastSeen": now}
        publish = {"inboxPath": self.inbox, "device": device, "workspaces": [], "sessions": [{"id": 3, "title": "sh"}]}
        self.assertFalse(self.drive.call("phone_roster_publish", publish))
        self.assertFalse(os.path.exists(os.path.join(self.inbox, "roster.desk-e2e.json")))
        with open(os.path.join(self.inbox, "roster.request.json"), "w") as f:
            f.write("{}")
        self.assertTrue(self.drive.call("phone_roster_publish", publish))
        self.assertFalse(self.drive.call("phone_roster_publish", publish))
        with open(os.path.join(self.inbox, "roster.request.json"), encoding="utf-8") as f:
            shared = json.load(f)
        self.assertEqual([d["id"] for d in shared["devices"]], [NODE])
        self.assertEqual(shared["devices"][0]["sessions"], [{"id": 3, "title": "sh"}])

        # Another desktop seen a minute ago, designated, with a GPU: the compute target.
        other = {"id": "big-desk", "designated": True, "vision": True, "whisper": True, "gpu": True,
                 "lastSeen": int(time.time() * 1000) - 60000}
        with open(os.path.join(self.inbox, "roster.big-desk.json"), "w") as f:
            json.dump(other, f)
        resolve = {"inboxPath": self.inbox, "mode": "auto", "needVision": True}
        self.assertEqual(self.drive.call("phone_resolve_compute", resolve), "big-desk")
        self.assertIsNone(self.drive.call("phone_resolve_compute", dict(resolve, mode="local")))
        # Node discovery reads the roster: a node with a live address is listed, this desktop
        # never is.
        with open(os.path.join(self.inbox, "roster.big-desk.json"), "w") as f:
            json.dump(dict(other, liveAddr="100.64.0.9:8788", role="node", name="Big"), f)
        with open(os.path.join(self.inbox, "roster.desk-e2e.json"), "w") as f:
            json.dump(dict(device, liveAddr="100.64.0.2:8788", role="node"), f)
        nodes = self.drive.call("assistant_list_nodes", {"inboxPath": self.inbox})
        self.assertEqual([(n["id"], n["name"]) for n in nodes], [("big-desk", "Big")])
        offload = {"inboxPath": self.inbox, "stem": "cap", "op": "recording", "audioPath": "/x/cap.m4a",
                   "targetWorkspace": "", "mode": "auto", "memo": False, "diarize": False, "prompt": None}
        self.assertFalse(self.drive.call("phone_try_live_offload", offload))

        # big-desk is live, designated and its id is smaller, but only this desktop has the
        # capture's target workspace: this desktop wins.
        with open(os.path.join(self.inbox, "cap.corvane.json"), "w") as f:
            json.dump({"targetWorkspace": self.workspace}, f)
        claim = {"inboxPath": self.inbox, "stem": "cap", "designated": True}
        self.assertTrue(self.drive.call("phone_claim_capture", claim))
        with open(os.path.join(self.inbox, ".cap.claim.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["node"], NODE)
        self.assertIsNone(self.drive.call("phone_release_claim", {"inboxPath": self.inbox, "stem": "cap"}))
        self.assertFalse(os.path.exists(os.path.join(self.inbox, ".cap.claim.json")))

        # Without the workspace here, big-desk wins and nothing is written.
        with open(os.path.join(self.inbox, "cap.corvane.json"), "w") as f:
            json.dump({"targetWorkspace": "/elsewhere"}, f)
        self.assertFalse(self.drive.call("phone_claim_capture", claim))
        self.assertFalse(os.path.exists(os.path.join(self.inbox, ".cap.claim.json")))


class PhoneCapturesTest(AgentKitTestCase):
    """A scan read by the fake agent kit's image reader, and a recording whose speech-to-text
    fails, both through the real services."""

    def prepare_env(self, env):
        env["CORVANE_NODE_ID"] = NODE
        env["FAKE_AGENT_MODE"] = "vision"
        self.inbox = os.path.join(self.root, "inbox")
        os.makedirs(self.inbox)

    def test_a_scan_is_read_into_the_job(self):
        from viewer_util import make_png
        image = os.path.join(self.inbox, "page.png")
        with open(image, "wb") as f:
            f.write(make_png(40, 30, lambda x, y: (255, 255, 255) if 5 < x < 35 else (20, 20, 20)))
        write_job(self.inbox, "page", op="scan", sourceFile=image)
        self.assertIsNone(self.drive.call("phone_job_process", {"inboxPath": self.inbox, "stem": "page"}))
        job = read_job(self.inbox, "page")
        self.assertEqual(job["status"], "done", job)
        with open(os.path.join(self.inbox, "page.scan.md"), encoding="utf-8") as f:
            self.assertEqual(job["scanText"], f.read())
        self.assertTrue(job["scanText"].strip())
        self.assertEqual(len(self.agent_calls()), 1)
        self.assertEqual(self.drive.events("vision-read:progress")[0]["payload"]["line"], "이미지 읽는 중 (claude)…")

    def test_a_recording_that_cannot_be_transcribed_ends_in_error(self):
        audio = os.path.join(self.inbox, "talk.m4a")
        with open(audio, "wb") as f:
            f.write(b"not audio at all")
        write_job(self.inbox, "talk", sourceFile=audio)
        self.assertIsNone(self.drive.call("phone_job_process", {"inboxPath": self.inbox, "stem": "talk",
                                                                "language": "en"}))
        job = read_job(self.inbox, "talk")
        self.assertEqual(job["status"], "error", job)
        self.assertTrue(job["error"])
        self.assertLessEqual(len(job["error"]), 200)


class TwoDesktopsTest(unittest.TestCase):
    """Two app instances, each with its own HOME, driver state and node id, on one shared folder:
    their roster lists converge and they agree on which of them takes a capture."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-two-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.inbox = os.path.join(self.root, "inbox")
        os.makedirs(self.inbox)
        with open(os.path.join(self.inbox, "roster.request.json"), "w") as f:
            f.write("{}")
        # One time for every publish: a publish a moment later must give the same bytes.
        self.seen = int(time.time() * 1000) // 120000 * 120000
        self.desks = {}
        for node in ("desk-b", "desk-a"):
            root = os.path.join(self.root, node)
            os.makedirs(root)
            drive = Drive(root)
            drive.env["CORVANE_NODE_ID"] = node
            drive.start()
            self.addCleanup(self.stop, drive)
            self.desks[node] = drive

    def stop(self, drive):
        if drive.running:
            done = drive.stop()
            self.assertEqual(done.returncode, 0, done.stderr)

    def publish(self, node, designated=False):
        device = {"id": node, "platform": "linux", "designated": designated, "whisper": False, "vision": False,
                  "lastSeen": self.seen}
        return self.desks[node].call("phone_roster_publish", {"inboxPath": self.inbox, "device": device,
                                                             "workspaces": [], "sessions": []})

    def shared(self):
        with open(os.path.join(self.inbox, "roster.request.json"), "rb") as f:
            return f.read()

    def test_rosters_converge_and_one_desktop_takes_a_capture(self):
        self.assertTrue(self.publish("desk-b"))
        self.assertTrue(self.publish("desk-a"))
        first = self.shared()
        self.assertEqual([d["id"] for d in json.loads(first)["devices"]], ["desk-b", "desk-a"],
                         "an earlier entry keeps its place")
        # Each desktop publishing the same again leaves the shared list as it is.
        self.assertFalse(self.publish("desk-b"))
        self.assertFalse(self.publish("desk-a"))
        self.assertEqual(self.shared(), first)

        # Neither designated, no target: the smaller id takes it, on both desktops' reckoning.
        claim = {"inboxPath": self.inbox, "stem": "cap", "designated": False}
        with open(os.path.join(self.inbox, "cap.corvane.json"), "w") as f:
            json.dump({"status": "received"}, f)
        self.assertFalse(self.desks["desk-b"].call("phone_claim_capture", claim))
        self.assertFalse(os.path.exists(os.path.join(self.inbox, ".cap.claim.json")))
        self.assertTrue(self.desks["desk-a"].call("phone_claim_capture", claim))
        # The claim holds the other desktop off, even a designated one; releasing it is the
        # holder's alone.
        self.assertFalse(self.desks["desk-b"].call("phone_claim_capture", dict(claim, designated=True)))
        self.desks["desk-b"].call("phone_release_claim", {"inboxPath": self.inbox, "stem": "cap"})
        self.assertTrue(os.path.exists(os.path.join(self.inbox, ".cap.claim.json")))
        self.desks["desk-a"].call("phone_release_claim", {"inboxPath": self.inbox, "stem": "cap"})
        self.assertFalse(os.path.exists(os.path.join(self.inbox, ".cap.claim.json")))

        # desk-b designated now: it takes the next capture.
        self.publish("desk-b", designated=True)
        with open(os.path.join(self.inbox, "next.corvane.json"), "w") as f:
            json.dump({}, f)
        self.assertFalse(self.desks["desk-a"].call("phone_claim_capture", dict(claim, stem="next")))
        self.assertTrue(self.desks["desk-b"].call("phone_claim_capture", dict(claim, stem="next", designated=True)))


@requires.programs("rsync")
class CloudDriveTest(unittest.TestCase):
    """Two desktops with a folder each, kept in step now and then by rsync the way a cloud-drive
    client would: late, and once with a half-written job file arriving first. Their rosters
    converge, and a job that one desktop hands to the other comes back done."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-cloud-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.folders = {}
        self.desks = {}
        self.seen = int(time.time() * 1000) // 120000 * 120000
        for node in ("desk-a", "desk-b"):
            root = os.path.join(self.root, node)
            folder = os.path.join(root, "Cloud", "Corvane")
            os.makedirs(folder)
            drive = Drive(root)
            drive.env["CORVANE_NODE_ID"] = node
            drive.env["PATH"] = KIT + os.pathsep + drive.env.get("PATH", "/usr/bin:/bin")
            drive.env["FAKE_AGENT_LOG"] = os.path.join(root, "agents.log")
            drive.env["CORVANE_KEYSTORE"] = "memory"
            self.workspace = os.path.join(root, "ws")
            os.makedirs(self.workspace)
            state = os.path.join(drive.env["HOME"], ".corvane")
            os.makedirs(state, exist_ok=True)
            with open(os.path.join(state, "recent.json"), "w") as f:
                json.dump([{"name": "ws", "path": self.workspace}], f)
            drive.start()
            self.addCleanup(self.stop, drive)
            self.folders[node] = folder
            self.desks[node] = drive
        with open(os.path.join(self.folders["desk-a"], "roster.request.json"), "w") as f:
            f.write("{}")

    def stop(self, drive):
        if drive.running:
            done = drive.stop()
            self.assertEqual(done.returncode, 0, done.stderr)

    def sync(self):
        """One round of the cloud drive: a file that differs goes over unless the other side's copy
        is newer (compared by content, as cloud drives do: two lists of one size written in the
        same second differ all the same)."""
        a, b = self.folders["desk-a"] + "/", self.folders["desk-b"] + "/"
        for source, target in ((a, b), (b, a)):
            subprocess.run(["rsync", "-a", "--update", "--checksum", source, target], check=True, timeout=60)

    def publish(self, node):
        device = {"id": node, "platform": "linux", "designated": False, "whisper": False, "vision": False,
                  "lastSeen": self.seen}
        return self.desks[node].call("phone_roster_publish", {"inboxPath": self.folders[node], "device": device,
                                                             "workspaces": [], "sessions": []})

    def shared(self, node):
        with open(os.path.join(self.folders[node], "roster.request.json"), "rb") as f:
            return f.read()

    def test_rosters_converge_and_a_job_travels_there_and_back(self):
        self.sync()
        for _ in range(4):
            self.publish("desk-a")
            self.publish("desk-b")
            self.sync()
        self.assertEqual(self.shared("desk-a"), self.shared("desk-b"))
        self.assertEqual(sorted(d["id"] for d in json.loads(self.shared("desk-a"))["devices"]), ["desk-a", "desk-b"])
        # Converged: neither desktop rewrites the list any more.
        self.assertFalse(self.publish("desk-a"))
        self.assertFalse(self.publish("desk-b"))

        # desk-b watches its copy of the folder; the job arrives half-written first.
        b = self.desks["desk-b"]
        b.call("phone_job_watch", {"inboxPath": self.folders["desk-b"]})
        job = {"hub": "desk-b", "kind": "corvane-job", "op": "command", "command": "Summarise the notes",
               "requester": "desk-a", "status": "pending", "stem": "far", "v": 1,
               "workspaceRoot": os.path.join(self.root, "desk-b", "ws")}
        text = json.dumps(job)
        with open(os.path.join(self.folders["desk-b"], ".far.job.json"), "w") as f:
            f.write(text[: len(text) // 2])
        with open(os.path.join(self.folders["desk-a"], ".far.job.json"), "w") as f:
            f.write(text)
        time.sleep(5)  # one polling interval passes over the half file
        self.assertEqual(b.events("job:received"), [])
        future = time.time() + 5
        os.utime(os.path.join(self.folders["desk-a"], ".far.job.json"), (future, future))
        self.sync()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not b.events("job:received"):
            time.sleep(0.2)
        self.assertEqual([e["payload"]["stem"] for e in b.events("job:received")], ["far"])
        self.assertIsNone(b.call("phone_job_process", {"inboxPath": self.folders["desk-b"], "stem": "far"}))
        b.call("phone_job_watch_stop")
        # The result travels back; the requester reads it from its own folder.
        far = os.path.join(self.folders["desk-b"], ".far.job.json")
        later = time.time() + 10
        os.utime(far, (later, later))
        self.sync()
        done = self.desks["desk-a"].call("phone_job_read", {"inboxPath": self.folders["desk-a"], "stem": "far"})
        self.assertEqual(done["status"], "done", done)
        self.assertTrue(done["commandResult"])


if __name__ == "__main__":
    unittest.main()
