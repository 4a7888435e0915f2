#!/usr/bin/env python3
"""Agent sessions through the running app against a private loopback sshd: remote_agent_open on an
alias of a fixture ~/.ssh/config in the app's own HOME deploys the agent when the host has none,
a second open finds it, and the session commands list, read, write, create and delete files on
the host until the agent there is gone."""

import os
import signal
import stat
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

import requires  # noqa: E402
import ssh_test_host  # noqa: E402
from drive_util import DriveTestCase  # noqa: E402

WAIT = 60.0


class RemoteAgentTest(DriveTestCase):
    def setUp(self):
        super().setUp()
        requires.need(self, "sshd", "ssh-keygen")
        if os.getuid() != 0:
            requires.skip_for_machine(self, "not-root")
        if not ssh_test_host.can_serve():
            requires.skip_for_machine(self, "namespace")
        home = self.drive.env["HOME"]
        os.makedirs(os.path.join(home, ".ssh"), mode=0o700, exist_ok=True)
        key = ssh_test_host.make_key(os.path.join(home, ".ssh", "id_ed25519"))
        self.host = ssh_test_host.SshTestHost(os.path.join(self.root, "sshd"))
        self.host.authorize(key + ".pub")
        self.host.start()
        self.addCleanup(self.host.stop)
        ssh_test_host.write_client_files(
            home, ssh_test_host.client_config("box", self.host.port)
            + ssh_test_host.client_config("inner", self.host.port, extra=["ProxyJump box"]))
        self.agent = os.path.join(self.host.remote_home, "corvane-agent")

    def open(self):
        return self.drive.call("remote_agent_open", {"alias": "box", "agentCmd": "./corvane-agent",
                                                     "userOverride": None, "passphrase": None})

    def on_host(self, *parts):
        return os.path.join(self.host.remote_home, *parts)

    def host_agents(self):
        return self.host.agent_pids()

    def test_sessions_deploy_once_and_serve_the_host_folder(self):
        self.assertFails("command remote_agent_open missing required key agentCmd", "remote_agent_open",
                         {"alias": "box"})
        # A failed open takes no id.
        self.assertFails("ProxyJump (bastion) not supported yet — plan §11.6", "remote_agent_open",
                         {"alias": "inner", "agentCmd": "./corvane-agent", "userOverride": None, "passphrase": None})
        self.assertFalse(os.path.exists(self.agent))
        # An empty user name cannot be sent: refused, in words, before anything is dialled.
        connections = self.host.connections()
        self.assertFails(f"connect 127.0.0.1:{self.host.port} failed: user name is empty", "remote_agent_open",
                         {"alias": "box", "agentCmd": "./corvane-agent", "userOverride": "", "passphrase": None})
        self.assertEqual(self.host.connections(), connections)

        first = self.open()
        self.assertEqual(first, 1)
        self.assertTrue(os.stat(self.agent).st_mode & stat.S_IXUSR, "the deployed agent is executable")
        # Set back in time, so that an upload would show.
        old = time.time() - 3600
        os.utime(self.agent, (old, old))
        second = self.open()
        self.assertEqual(second, 2)
        self.assertEqual(int(os.stat(self.agent).st_mtime), int(old), "the second open uploaded again")

        listed = self.drive.call("remote_agent_list", {"sessionId": first, "path": "."})
        entry = next(e for e in listed if e["name"] == "corvane-agent")
        self.assertEqual((entry["kind"], entry["size"]), ("file", os.path.getsize(self.agent)))

        contents = list(range(256)) + [0, 10, 13, 255]
        self.assertIsNone(self.drive.call("remote_agent_write_file",
                                          {"sessionId": first, "path": "all.bin", "contents": contents}))
        with open(self.on_host("all.bin"), "rb") as f:
            self.assertEqual(f.read(), bytes(contents))
        self.assertEqual(self.drive.call("remote_agent_read_file", {"sessionId": second, "path": "all.bin"}),
                         contents)
        self.assertIsNone(self.drive.call("remote_agent_write_file",
                                          {"sessionId": first, "path": "all.bin", "contents": []}))
        self.assertEqual(os.path.getsize(self.on_host("all.bin")), 0)
        self.assertEqual(self.drive.call("remote_agent_read_file", {"sessionId": first, "path": "all.bin"}), [])

        self.assertIsNone(self.drive.call("remote_agent_mkdir", {"sessionId": first, "path": "made/inner"}))
        self.assertTrue(os.path.isdir(self.on_host("made", "inner")))
        self.assertIsNone(self.drive.call("remote_agent_write_file",
                                          {"sessionId": first, "path": "made/inner/note.md", "contents": [104, 105]}))
        self.assertFails("command remote_agent_delete missing required key recursive", "remote_agent_delete",
                         {"sessionId": first, "path": "made"})
        refused = self.failure_text("remote_agent_delete", {"sessionId": first, "path": "made", "recursive": False})
        self.assertTrue(refused.startswith("io error: io error: "), refused)
        self.assertTrue(os.path.isdir(self.on_host("made")), "a refused delete removed the folder")
        self.assertTrue(self.drive.call("remote_agent_ping", {"sessionId": first, "path": "made"}))
        self.assertIsNone(self.drive.call("remote_agent_delete", {"sessionId": first, "path": "made", "recursive": True}))
        self.assertFalse(os.path.exists(self.on_host("made")))
        self.assertFalse(self.drive.call("remote_agent_ping", {"sessionId": first, "path": "made"}))
        self.assertTrue(self.drive.call("remote_agent_ping", {"sessionId": first, "path": "."}))

        # The one-shot listing takes no session.
        once = self.drive.call("remote_agent_read_dir", {"alias": "box", "path": ".", "agentCmd": "./corvane-agent",
                                                         "userOverride": None, "passphrase": None})
        self.assertIn("all.bin", [e["name"] for e in once])
        missing = self.failure_text("remote_agent_read_dir", {"alias": "box", "path": "no-such-folder",
                                                              "agentCmd": "./corvane-agent", "userOverride": None,
                                                              "passphrase": None})
        self.assertTrue(missing.startswith("not found: not found: "), missing)

        # The agents on the host end; the sessions stay until closed, and say why they fail.
        agents = self.host_agents()
        self.assertGreaterEqual(len(agents), 2, "the two sessions' agents run on the host")
        for pid in agents:
            os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + WAIT
        while self.host_agents() and time.monotonic() < deadline:
            time.sleep(0.05)
        gone = self.failure_text("remote_agent_ping", {"sessionId": first, "path": "."})
        self.assertTrue(gone.startswith("io error: "), gone)
        self.assertIsNone(self.drive.call("remote_agent_close", {"sessionId": first}))
        self.assertIsNone(self.drive.call("remote_agent_close", {"sessionId": first}))
        self.assertFails(f"no remote agent session {first}", "remote_agent_ping", {"sessionId": first, "path": "."})
        self.assertIsNone(self.drive.call("remote_agent_close", {"sessionId": second}))


if __name__ == "__main__":
    unittest.main()
