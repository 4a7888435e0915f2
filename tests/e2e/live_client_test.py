"""End-to-end checks of the live client: two real app instances, A (this desktop, 100.64.0.1) and
B (the user's other desktop, 100.64.0.2), each with its own HOME, tools/drive state folder and fake
`tailscale`, inside the namespace of the live service's checks. A drives B through the client
commands: status, pairing, a large file read and an agent run that is silent for a minute and a half."""

import base64
import hashlib
import json
import os
import shutil
import stat
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import requires  # noqa: E402
from drive_util import SOURCE_DIR, CommandFailed  # noqa: E402
from live_service_test import DESKTOP, PHONE, WAIT, NamespacedDrive, namespace_or_none  # noqa: E402

B_ADDR = f"{PHONE}:8788"
FAKE_AGENTS = os.path.join(SOURCE_DIR, "tests", "support", "fake-agents")


class Machine:
    """One app instance in the namespace, reporting `ip` as its tailnet address."""

    def __init__(self, test, namespace, name, ip):
        self.root = tempfile.mkdtemp(prefix=f"corvane-e2e-live-{name}-")
        test.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = NamespacedDrive(self.root, namespace)
        self.drive.env["HOSTNAME"] = name
        self.home = self.drive.env["HOME"]
        folder = os.path.join(self.root, "fakebin")
        os.makedirs(folder)
        script = os.path.join(folder, "tailscale")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nif [ "$1 $2" = "ip -4" ]; then printf "{ip}\\n"; exit 0; fi\nexit 1\n')
        os.chmod(script, 0o755)
        self.drive.env["PATH"] = folder + os.pathsep + self.drive.env.get("PATH", "")
        self.test = test

    def start(self):
        self.drive.start()
        self.test.addCleanup(self.stop)

    def stop(self):
        if self.drive.running:
            done = self.drive.stop()
            self.test.assertEqual(done.returncode, 0, done.stderr)

    def wait_addr(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            addr = self.drive.call("live_addr")
            if addr:
                return addr
            time.sleep(0.1)
        self.test.fail("the live service never bound:\n" + self.stderr())

    def stderr(self):
        try:
            with open(os.path.join(self.drive.env["CORVANE_DRIVE_DIR"], "app.stderr"), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def owner_token(self):
        with open(os.path.join(self.home, ".corvane", "live.token"), encoding="utf-8") as f:
            return f.read().strip()

    def call_long(self, name, args, seconds):
        """A call that may take minutes: the driver's own wait is raised to match."""
        done = self.drive.run("call", "--timeout", str(seconds), name, json.dumps(args), timeout=seconds + 60)
        return self.drive._answer(done, f"call {name}")


class LiveClientTest(unittest.TestCase):
    def setUp(self):
        requires.need(self, "unshare", "nsenter", "ip", "python3")
        self.namespace = namespace_or_none()
        if self.namespace is None:
            requires.skip_for_machine(self, "netns")
        self.addCleanup(self.namespace.close)
        self.a = Machine(self, self.namespace, "desk-a", DESKTOP)
        self.b = Machine(self, self.namespace, "desk-b", PHONE)
        # B runs the agent CLIs of the fake kit; the heartbeat mode talks on its standard error
        # for FAKE_AGENT_SECONDS and only then answers.
        self.b.drive.env["PATH"] = FAKE_AGENTS + os.pathsep + self.b.drive.env["PATH"]
        self.b.drive.env["FAKE_AGENT_SECONDS"] = "90"
        self.b.drive.env["FAKE_AGENT_LOG"] = os.path.join(self.b.root, "agents.jsonl")
        self.b.start()
        self.a.start()
        self.assertEqual(self.b.wait_addr(), B_ADDR)
        self.assertEqual(self.a.wait_addr(), f"{DESKTOP}:8788")

    def fails(self, machine, name, args):
        with self.assertRaises(CommandFailed) as caught:
            machine.drive.call(name, args)
        return str(caught.exception)

    def test_this_desktop_pairs_with_the_other_and_works_on_it(self):
        owner_b = self.b.owner_token()
        self.assertEqual(self.a.drive.call("live_status", {"addr": B_ADDR, "token": owner_b}),
                         {"liveAddr": B_ADDR, "ok": True, "platform": "linux"})
        # B's bearer check refuses with 401 and nothing in the body.
        self.assertEqual(self.fails(self.a, "live_status", {"addr": B_ADDR, "token": "wrong"}), "HTTP 401")

        # Pairing with the code B's connect dialog shows; an address typed with a scheme reaches
        # nothing, and a wrong code is refused with B's reason.
        code = self.b.drive.call("live_pair_open")
        pair = {"addr": B_ADDR, "code": code, "name": "desk-a", "platform": "linux"}
        self.assertRegex(self.fails(self.a, "live_pair_exchange", dict(pair, addr="http://" + B_ADDR)),
                         r"^pair request failed: .")
        self.assertEqual(self.fails(self.a, "live_pair_exchange", dict(pair, code="0" * 64)),
                         "pairing code not accepted")
        paired = self.a.drive.call("live_pair_exchange", pair)
        self.assertEqual(sorted(paired), ["deviceId", "name", "ok", "platform", "token"])
        token = paired["token"]
        self.assertRegex(token, r"^[0-9a-f]{64}$")
        self.assertEqual((paired["name"], paired["platform"]), ("desk-a", "linux"))

        # A keeps B's credential, privately, under B's address and node id; never its own token.
        credentials = os.path.join(self.a.home, ".corvane", "node-credentials.json")
        self.assertEqual(stat.S_IMODE(os.stat(credentials).st_mode), 0o600)
        with open(credentials, encoding="utf-8") as f:
            stored = json.load(f)
        self.assertEqual(stored, [{"addr": f"http://{B_ADDR}", "nodeId": "desk-b", "token": token}])
        for machine in (self.a, self.b):
            self.assertNotIn(token, machine.stderr())
            self.assertNotIn(owner_b, machine.stderr())

        # With the paired token: a workspace B serves, and a file of 20 MiB read from it whole.
        workspace = os.path.join(self.b.root, "served")
        os.makedirs(workspace)
        data = os.urandom(20 << 20)
        big = os.path.join(workspace, "big.bin")
        with open(big, "wb") as f:
            f.write(data)
        self.b.drive.call("recent_workspaces_write", {"entries": [{"name": "served", "path": workspace}]})
        listed = self.a.drive.call("live_fs_workspaces", {"addr": B_ADDR, "token": token})
        self.assertIn(os.path.realpath(workspace), json.dumps(listed))
        read = self.a.call_long("live_fs_read", {"addr": B_ADDR, "token": token, "path": big}, 240)
        self.assertEqual(read["size"], len(data))
        self.assertEqual(read["sha"], hashlib.sha256(data).hexdigest())
        self.assertEqual(base64.b64decode(read["base64"]), data)

        # An agent run on B that sends nothing over HTTP for 90 s still answers.
        answer = self.a.call_long("live_llm_cli", {"addr": B_ADDR, "token": token, "cli": "claude",
                                                   "prompt": "[fake:heartbeat] summarise the notes"}, 280)
        self.assertIn("done after heartbeats", answer.get("text", ""), answer)  # the whole quiet run, not a cut one
        with open(self.b.drive.env["FAKE_AGENT_LOG"], encoding="utf-8") as f:
            runs = [json.loads(line) for line in f if line.strip()]
        self.assertTrue(any("summarise the notes" in json.dumps(run) for run in runs), runs)


if __name__ == "__main__":
    unittest.main()
