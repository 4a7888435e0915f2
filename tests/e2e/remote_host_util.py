"""A remote terminal and an agent session on a private loopback sshd, for the scripts that take
the host away under them (frozen, killed)."""

import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

import requires  # noqa: E402
import ssh_test_host  # noqa: E402
from drive_util import DriveTestCase  # noqa: E402

WAIT = 60.0
CONNECTION_LOST = "the SSH connection was lost (the host stopped answering)"


def as_bytes(text):
    return list(text.encode())


class RemoteHostCase(DriveTestCase):
    def setUp(self):
        super().setUp()
        requires.need(self, "sshd", "ssh-keygen")
        if os.getuid() != 0:
            requires.skip_for_machine(self, "not-root")
        if not ssh_test_host.can_serve():
            requires.skip_for_machine(self, "namespace")
        home = self.drive.env["HOME"]
        ssh = os.path.join(home, ".ssh")
        os.makedirs(ssh, mode=0o700, exist_ok=True)
        key = ssh_test_host.make_key(os.path.join(ssh, "id_ed25519"))
        self.host = ssh_test_host.SshTestHost(os.path.join(self.root, "sshd"))
        self.host.authorize(key + ".pub")
        self.host.start()
        self.addCleanup(self.host.stop)
        ssh_test_host.write_client_files(home, ssh_test_host.client_config("box", self.host.port))

    def output(self, session_id):
        out = bytearray()
        for event in self.drive.events("terminal:data"):
            if event["payload"]["session_id"] == session_id:
                out += bytes(event["payload"]["data"])
        return out.decode(errors="replace")

    def wait_output(self, session_id, pattern):
        deadline = time.monotonic() + WAIT
        while True:
            text = self.output(session_id)
            if re.search(pattern, text) or time.monotonic() > deadline:
                return text
            time.sleep(0.1)

    def exit_of(self, session_id):
        for event in self.drive.events("terminal:exit"):
            if event["payload"]["session_id"] == session_id:
                return event
        return None

    def connect(self):
        return self.drive.call("remote_connect", {"alias": "box", "cols": 80, "rows": 24, "userOverride": None,
                                                  "passphrase": None, "dir": None, "paste": None})

    def open_agent(self):
        return self.drive.call("remote_agent_open", {"alias": "box", "agentCmd": "./corvane-agent",
                                                     "userOverride": None, "passphrase": None})

    def expect_shell_answers(self, session_id, word):
        self.drive.call("terminal_write", {"sessionId": session_id, "data": as_bytes(f"echo {word}\n")})
        expected = rf"\r{word}\r\n"
        self.assertRegex(self.wait_output(session_id, expected), expected)

    def wait_exit(self, session_id, limit=WAIT):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            event = self.exit_of(session_id)
            if event:
                return event
            time.sleep(0.1)
        return None

    def expect_new_sessions_work(self, word):
        """A new terminal and a new agent session on the same host answer; both are closed again."""
        fresh = self.connect()
        self.expect_shell_answers(fresh, word)
        agent = self.open_agent()
        self.assertTrue(self.drive.call("remote_agent_ping", {"sessionId": agent, "path": "."}))
        self.assertIsNone(self.drive.call("remote_agent_close", {"sessionId": agent}))
        self.assertIsNone(self.drive.call("terminal_close", {"sessionId": fresh}))
        self.assertIsNotNone(self.wait_exit(fresh), "no terminal:exit after closing the new terminal")

