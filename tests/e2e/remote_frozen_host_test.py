#!/usr/bin/env python3
"""A host that stops answering, through the running app against a private loopback sshd: with a
remote terminal and an agent session open on it, every process of the daemon's connections is
stopped (SIGSTOP), which looks from here like a host gone from the network. The keep-alives give
the connections up on their schedule: the terminal ends with "terminal:exit" code -1 and the
agent request waiting on the host fails with the lost connection, within that schedule and a
margin; the app keeps answering all along and lives on, and new connections to the same host
work."""

import unittest

from remote_host_util import RemoteHostCase


class RemoteFrozenHostTest(RemoteHostCase):
    def test_a_frozen_host_ends_its_sessions_on_the_keepalive_schedule(self):
        frozen = []

        def freeze():
            frozen.extend(self.host.freeze())
            self.addCleanup(self.host.thaw, frozen)
            self.assertTrue(frozen, "the daemon's connections have processes to stop")

        # The daemon itself was never stopped: it serves new connections all along.
        self.expect_silent_host_given_up("freeze", freeze, lambda: None)


if __name__ == "__main__":
    unittest.main()
