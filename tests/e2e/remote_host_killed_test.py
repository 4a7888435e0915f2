#!/usr/bin/env python3
"""A host that dies outright, through the running app against a private loopback sshd: with a
remote terminal and an agent session open on it, the daemon and every session it started are
killed (SIGKILL). The terminal ends with "terminal:exit" code -1 at once, the agent session's next
request fails, the app lives on, and once the daemon is back new connections to it work."""

import unittest

from drive_util import CommandFailed
from remote_host_util import RemoteHostCase


class RemoteHostKilledTest(RemoteHostCase):
    def test_a_killed_host_ends_its_sessions_and_a_new_one_connects(self):
        terminal = self.connect()
        self.expect_shell_answers(terminal, "before")
        agent = self.open_agent()
        self.assertTrue(self.drive.call("remote_agent_ping", {"sessionId": agent, "path": "."}))

        self.host.kill()
        ended = self.wait_exit(terminal)
        self.assertIsNotNone(ended, "no terminal:exit after the host died")
        self.assertEqual(ended["payload"], {"session_id": terminal, "code": -1})
        with self.assertRaises(CommandFailed):
            self.drive.call("remote_agent_list", {"sessionId": agent, "path": "."})
        # A session whose connection has gone keeps failing, and closes.
        with self.assertRaises(CommandFailed):
            self.drive.call("remote_agent_ping", {"sessionId": agent, "path": "."})
        self.assertIsNone(self.drive.call("remote_agent_close", {"sessionId": agent}))
        self.assertEqual(self.drive.call("remote_list_ssh_hosts"), ["box"])

        self.host.restart()
        self.expect_new_sessions_work("after")


if __name__ == "__main__":
    unittest.main()
