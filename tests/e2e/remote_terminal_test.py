#!/usr/bin/env python3
"""Remote terminals through the running app against a private loopback sshd: remote_connect on an
alias of a fixture ~/.ssh/config in the app's own HOME, the shells' output as "terminal:data"
events, their end as "terminal:exit", and the terminal's own write, resize and close driving them
beside the remote_pty commands."""

import os
import re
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


def as_bytes(text):
    return list(text.encode())


class RemoteTerminalTest(DriveTestCase):
    def setUp(self):
        super().setUp()
        requires.need(self, "sshd", "ssh-keygen")
        if os.getuid() != 0:
            requires.skip_for_machine(self, "not-root")
        if not ssh_test_host.can_serve():
            requires.skip_for_machine(self, "namespace")
        self.home = self.drive.env["HOME"]
        ssh = os.path.join(self.home, ".ssh")
        os.makedirs(ssh, mode=0o700, exist_ok=True)
        key = ssh_test_host.make_key(os.path.join(ssh, "id_ed25519"))
        self.host = ssh_test_host.SshTestHost(os.path.join(self.root, "sshd"))
        self.host.authorize(key + ".pub")
        self.host.start()
        self.addCleanup(self.host.stop)
        port = self.host.port
        ssh_test_host.write_client_files(
            self.home,
            ssh_test_host.client_config("box", port)
            + ssh_test_host.client_config("inner", port, extra=["ProxyJump box"]))
        self.known_hosts = os.path.join(ssh, "known_hosts")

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

    def wait_exit(self, session_id):
        deadline = time.monotonic() + WAIT
        while True:
            for event in self.drive.events("terminal:exit"):
                if event["payload"]["session_id"] == session_id:
                    return event
            if time.monotonic() > deadline:
                return None
            time.sleep(0.1)

    def connect(self, **extra):
        args = {"alias": "box", "cols": 80, "rows": 24, "userOverride": None, "passphrase": None, "dir": None,
                "paste": None}
        args.update(extra)
        return self.drive.call("remote_connect", args)

    def recorded_lines(self):
        with open(self.known_hosts, encoding="utf-8") as f:
            return [line for line in f.read().splitlines() if line.startswith(f"[127.0.0.1]:{self.host.port} ")]

    def test_shells_on_the_host_through_the_terminal_commands(self):
        # Refused before anything is dialled, and by the command layer: no id is taken. (The
        # daemon's start-up check already counts as one connection.)
        connections = self.host.connections()
        self.assertFails("ProxyJump (bastion) is not supported yet — plan §11.6", "remote_connect",
                         {"alias": "inner", "cols": 80, "rows": 24})
        self.assertEqual(self.host.connections(), connections)
        self.assertFails(f"connect 127.0.0.1:{self.host.port} failed: user name is empty", "remote_connect",
                         {"alias": "box", "cols": 80, "rows": 24, "userOverride": ""})
        self.assertEqual(self.host.connections(), connections)
        self.assertFails("command remote_connect missing required key cols", "remote_connect",
                         {"alias": "box", "rows": 24})
        self.assertFails("invalid args `rows` for command `remote_connect`: invalid value: integer `65536`, "
                         "expected u16", "remote_connect", {"alias": "box", "cols": 80, "rows": 65536})

        first = self.connect()
        self.assertEqual(first, 2000000000)
        self.assertEqual(len(self.recorded_lines()), 1)
        self.assertTrue(self.recorded_lines()[0].startswith(f"[127.0.0.1]:{self.host.port} ssh-ed25519 "))
        second = self.connect()
        self.assertEqual(second, 2000000001)
        self.assertEqual(len(self.recorded_lines()), 1, "a known host is not recorded twice")

        self.assertIsNone(self.drive.call("terminal_write", {"sessionId": first, "data": as_bytes("echo hi\n")}))
        self.assertRegex(self.wait_output(first, r"\rhi\r\n"), r"\rhi\r\n")
        self.assertIsNone(self.drive.call("terminal_resize", {"sessionId": first, "cols": 100, "rows": 30}))
        self.drive.call("terminal_write", {"sessionId": first, "data": as_bytes("stty size\n")})
        self.assertRegex(self.wait_output(first, r"\r30 100\r\n"), r"\r30 100\r\n")

        self.drive.call("terminal_write", {"sessionId": first, "data": as_bytes("exit 3\n")})
        ended = self.wait_exit(first)
        self.assertIsNotNone(ended, "no terminal:exit for the first session")
        self.assertEqual((ended["payload"], ended["target"]), ({"session_id": first, "code": 3}, "*"))
        self.assertFails(f"no remote session {first}", "remote_pty_close", {"sessionId": first})
        self.assertFails(f"no remote session {first}", "terminal_write", {"sessionId": first, "data": [10]})
        self.assertIsNone(self.drive.call("terminal_close", {"sessionId": first}))

        # The second session lives on, driven by the remote_pty commands.
        self.assertIsNone(self.drive.call("remote_pty_resize", {"sessionId": second, "cols": 91, "rows": 31}))
        self.assertIsNone(self.drive.call("remote_pty_write",
                                          {"sessionId": second, "data": as_bytes("echo hi; stty size; exit 4\n")}))
        self.assertRegex(self.wait_output(second, r"\rhi\r\n31 91\r\n"), r"\rhi\r\n31 91\r\n")
        ended = self.wait_exit(second)
        self.assertIsNotNone(ended, "no terminal:exit for the second session")
        self.assertEqual(ended["payload"]["code"], 4)

    def test_a_start_folder_with_a_quote_and_a_close_without_status(self):
        folder = os.path.join(self.host.remote_home, "it's a dir")
        os.makedirs(folder)
        remote_folder = os.path.join(ssh_test_host.login_home(), "it's a dir")
        session = self.connect(dir=f" {remote_folder} ")
        self.drive.call("remote_pty_write", {"sessionId": session, "data": as_bytes("pwd\n")})
        expected = re.escape(f"\r{remote_folder}\r\n")
        self.assertRegex(self.wait_output(session, expected), expected)

        self.assertIsNone(self.drive.call("remote_pty_close", {"sessionId": session}))
        ended = self.wait_exit(session)
        self.assertIsNotNone(ended, "no terminal:exit after remote_pty_close")
        self.assertEqual(ended["payload"], {"session_id": session, "code": -1})
        self.assertFails(f"no remote session {session}", "remote_pty_close", {"sessionId": session})

    def test_quitting_the_app_disconnects_its_sessions(self):
        session = self.connect()
        self.drive.call("remote_pty_write", {"sessionId": session, "data": as_bytes("echo up\n")})
        self.assertRegex(self.wait_output(session, r"\rup\r\n"), r"\rup\r\n")
        self.drive.stop()
        # The host hears a disconnect by application (reason 11), not a dropped connection.
        deadline = time.monotonic() + WAIT
        while "Received disconnect from 127.0.0.1" not in self.host.log() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertRegex(self.host.log(), r"Received disconnect from 127\.0\.0\.1 port \d+:11:")


if __name__ == "__main__":
    unittest.main()
