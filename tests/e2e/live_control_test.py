"""The control route of the live channel from a paired phone's address with real curl: the
envelope and its gates, a viewer refused with an access-log line, the push registry, and invoke
reading a file's head and refusing a write into a read-only workspace."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import requires  # noqa: E402
from live_service_test import PHONE, WAIT, NamespacedDrive, namespace_or_none  # noqa: E402

DESKTOP = "100.64.0.1"
READ_ONLY = "this workspace is read-only over live (owner has not enabled iPad writes)"


class LiveControlTest(unittest.TestCase):
    def setUp(self):
        requires.need(self, "curl", "unshare", "nsenter", "ip", "git")
        self.namespace = namespace_or_none()
        if self.namespace is None:
            requires.skip_for_machine(self, "netns")
        self.addCleanup(self.namespace.close)
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-live-control-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = NamespacedDrive(self.root, self.namespace)
        self.drive.env["HOSTNAME"] = "desk-e2e"
        self.home = self.drive.env["HOME"]
        folder = os.path.join(self.root, "fakebin")
        os.makedirs(folder)
        script = os.path.join(folder, "tailscale")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nif [ "$1 $2" = "ip -4" ]; then printf "{DESKTOP}\\n"; exit 0; fi\nexit 1\n')
        os.chmod(script, 0o755)
        self.drive.env["PATH"] = folder + os.pathsep + self.drive.env.get("PATH", "")

        # A served git workspace in the app's recent list, and a second one.
        self.ws = os.path.join(self.root, "ws")
        os.makedirs(self.ws)
        subprocess.run(["git", "init", "-q", self.ws], check=True)
        with open(os.path.join(self.ws, "notes.txt"), "w", encoding="utf-8") as f:
            f.write("first line of the notes\n" + "x" * 10000)
        os.makedirs(os.path.join(self.home, ".corvane"), exist_ok=True)
        with open(os.path.join(self.home, ".corvane", "recent.json"), "w", encoding="utf-8") as f:
            json.dump([{"name": "ws", "path": self.ws}], f)

    def start(self):
        self.drive.start()
        self.addCleanup(self.stop)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            addr = self.drive.call("live_addr")
            if addr:
                self.addr = addr
                return
            time.sleep(0.1)
        self.fail("the live service never bound")

    def stop(self):
        if self.drive.running:
            self.drive.stop()

    def control(self, token, body):
        argv = ["curl", "-sS", "--max-time", "120", "--interface", PHONE, "-X", "POST", "-w", "\n%{http_code}",
                "-H", "Authorization: Bearer " + token, "-H", "Content-Type: application/json",
                "--data-binary", body if isinstance(body, str) else json.dumps(body), f"http://{self.addr}/live/control"]
        done = self.namespace.run(argv, capture_output=True, timeout=180)
        self.assertEqual(done.returncode, 0, done.stderr)
        text, _, status = done.stdout.decode("utf-8", "replace").rpartition("\n")
        return int(status), (json.loads(text) if text else None)

    def device(self, device_id, role):
        """A paired device file written as the pairing would, with the given role."""
        token = os.urandom(32).hex()
        devices = os.path.join(self.home, ".corvane", "devices")
        os.makedirs(devices, exist_ok=True)
        path = os.path.join(devices, device_id + ".json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"token": token, "device_id": device_id, "name": device_id, "platform": "ios",
                       "created_at": 1700000000, "role": role, "node_tokens": {}}, f, indent=2)
        os.chmod(path, 0o600)
        return token

    def test_control_ops_and_invoke_from_a_paired_phone(self):
        phone = self.device("0123456789abcdef0123456789abcdef", "")
        viewer = self.device("fedcba9876543210fedcba9876543210", "viewer")
        self.start()

        status, body = self.control(phone, '{"cmd":"status"}')
        self.assertEqual(status, 200, body)
        self.assertEqual((body["ok"], body["result"]["platform"]), (True, "linux"))
        self.assertEqual(self.control(phone, '{"cmd":"Status"}'), (422, {"error": "unknown command: Status", "ok": False}))
        self.assertEqual(self.control(phone, {"cmd": "fs_workspaces"})[1]["result"],
                         {"workspaces": [{"name": "ws", "path": self.ws}]})

        # A viewer may not write; the refusal is in the access log.
        status, body = self.control(viewer, {"cmd": "fs_write", "args": {"path": self.ws + "/new.txt",
                                                                          "contents_b64": "aGk="}})
        self.assertEqual((status, body), (403, {"error": "a 'viewer' may not ask for 'fs_write'", "ok": False}))
        self.assertFalse(os.path.exists(os.path.join(self.ws, "new.txt")))
        with open(os.path.join(self.home, ".corvane", "access.jsonl"), encoding="utf-8") as f:
            records = [json.loads(line) for line in f.read().split("\n") if line]
        self.assertTrue(any(r["cmd"] == "refused:fs_write" and r["ok"] is False and r["ip"] == PHONE
                            for r in records), records)

        # The push registry: a count, written for the owner only.
        status, body = self.control(phone, {"cmd": "push_token_register",
                                            "args": {"deviceId": " pad ", "token": " t1 ", "platform": "ios"}})
        self.assertEqual((status, body), (200, {"ok": True, "result": {"registered": 1, "senderConfigured": False}}))
        registry = os.path.join(self.home, ".corvane", "push-tokens.json")
        self.assertEqual(stat.S_IMODE(os.stat(registry).st_mode), 0o600)
        with open(registry, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["devices"]["pad"]["token"], "t1")

        # invoke: a file's head, a name off the allowlist, and a write into a read-only workspace.
        notes = os.path.join(self.ws, "notes.txt")
        status, body = self.control(phone, {"cmd": "invoke", "args": {"name": "read_file_head",
                                                                      "args": {"path": notes, "bytes": 10}}})
        self.assertEqual((status, body), (200, {"ok": True, "result": "first line"}))
        status, body = self.control(phone, {"cmd": "invoke", "args": {"name": "read_file_head", "args": {"path": notes}}})
        self.assertEqual(status, 200, body)
        self.assertEqual(len(body["result"]), 4096)
        self.assertEqual(self.control(phone, {"cmd": "invoke", "args": {"name": "Read_file_head"}}),
                         (422, {"error": "passthrough: `Read_file_head` is not on the allowlist", "ok": False}))
        memo = {"cmd": "invoke", "args": {"name": "workspace_memo_set", "args": {"workspaceRoot": self.ws, "text": "hi"}}}
        self.assertEqual(self.control(phone, memo), (422, {"error": READ_ONLY, "ok": False}))
        self.assertEqual(self.control(phone, {"cmd": "invoke", "args": {"name": "read_file_head",
                                                                        "args": {"path": self.ws + "/../"}}})[1]["error"],
                         "path is not within any served workspace")
        # Once the owner allows writes, the same memo goes in.
        self.assertTrue(self.drive.call("live_writable_set", {"wsPath": self.ws, "enabled": True}))
        status, body = self.control(phone, memo)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["result"]["current"], "hi")
        # A viewer may not invoke at all.
        self.assertEqual(self.control(viewer, memo), (403, {"error": "a 'viewer' may not ask for 'invoke'", "ok": False}))


if __name__ == "__main__":
    unittest.main()
