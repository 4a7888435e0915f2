#!/usr/bin/env python3
"""A host that stops answering, through the running app against a private loopback sshd: with a
remote terminal and an agent session open on it, every process of the daemon's connections is
stopped (SIGSTOP), which looks from here like a host gone from the network. The keep-alives give
the connections up on their schedule: the terminal ends with "terminal:exit" code -1 and the
agent request waiting on the host fails with the lost connection, within that schedule and a
margin; the app keeps answering all along and lives on, and new connections to the same host
work."""

import sys
import threading
import time
import unittest

from drive_util import CommandFailed
from remote_host_util import CONNECTION_LOST, RemoteHostCase

# A keep-alive after 20 s of silence from the server, the connection given up when the fourth in
# a row has gone unanswered for its interval too: 100 s after the host's last word.
GIVE_UP = 5 * 20.0
# What a busy machine adds: the time between a look and the next, the event reaching the driver.
MARGIN = 45.0


class RemoteFrozenHostTest(RemoteHostCase):
    def test_a_frozen_host_ends_its_sessions_on_the_keepalive_schedule(self):
        terminal = self.connect()
        self.expect_shell_answers(terminal, "before")
        agent = self.open_agent()
        self.assertIn("corvane-agent", [e["name"] for e in self.drive.call("remote_agent_list",
                                                                            {"sessionId": agent, "path": "."})])

        frozen = self.host.freeze()
        self.addCleanup(self.host.thaw, frozen)
        self.assertTrue(frozen, "the daemon's connections have processes to stop")
        started = time.monotonic()

        # A request that waits on the frozen host, on a thread of its own: the driver's wait is
        # raised past the schedule.
        answer = {}

        def list_on_the_host():
            limit = GIVE_UP + MARGIN + 30
            done = self.drive.run("call", "--timeout", str(int(limit)), "remote_agent_list",
                                  '{"sessionId": %d, "path": "."}' % agent, timeout=limit + 30)
            answer["done"] = done
            answer["after"] = time.monotonic() - started

        waiting = threading.Thread(target=list_on_the_host, daemon=True)
        waiting.start()

        ended = None
        while ended is None and time.monotonic() - started < GIVE_UP + MARGIN:
            # The app answers while the host is silent.
            self.assertEqual(self.drive.call("remote_list_ssh_hosts"), ["box"])
            ended = self.exit_of(terminal)
            if ended is None:
                time.sleep(0.5)
        exit_after = time.monotonic() - started
        self.assertIsNotNone(ended, f"no terminal:exit within {GIVE_UP + MARGIN:.0f} s of the freeze")
        self.assertEqual(ended["payload"], {"session_id": terminal, "code": -1})
        print(f"frozen host: terminal:exit {exit_after:.1f} s after the freeze", file=sys.stderr)

        waiting.join(GIVE_UP + MARGIN + 90)
        self.assertFalse(waiting.is_alive(), "the agent request never came back")
        done = answer["done"]
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn(CONNECTION_LOST, done.stderr)
        self.assertLess(answer["after"], GIVE_UP + MARGIN, "the agent request failed too late")
        print(f"frozen host: the agent request failed {answer['after']:.1f} s after the freeze", file=sys.stderr)
        # The session stays until closed and says why it fails.
        with self.assertRaises(CommandFailed) as again:
            self.drive.call("remote_agent_ping", {"sessionId": agent, "path": "."})
        self.assertIn(CONNECTION_LOST, again.exception.text)

        self.assertIsNone(self.drive.call("remote_agent_close", {"sessionId": agent}))

        # The host's daemon itself still serves: new connections work.
        self.expect_new_sessions_work("after")


if __name__ == "__main__":
    unittest.main()
