#!/usr/bin/env python3
"""A cut network link, through the running app against a private sshd in a network namespace of
the test's own: with a remote terminal and an agent session open on the daemon, the namespace's
loopback is taken down, so nothing passes either way and neither side is told. The keep-alives
give the connections up on their schedule: the terminal ends with "terminal:exit" code -1 and
the agent request waiting on the host fails with the lost connection, within that schedule and
a margin; the app keeps answering, and once the link is back new connections work."""

import unittest

import requires
from remote_host_util import NetNamespace, RemoteHostCase


class RemoteLinkCutTest(RemoteHostCase):
    def namespace(self):
        requires.need(self, "unshare", "nsenter", "ip")
        try:
            namespace = NetNamespace()
        except OSError:
            requires.skip_for_machine(self, "netns")
        self.addCleanup(namespace.close)
        return namespace

    def test_a_cut_link_ends_the_sessions_on_the_keepalive_schedule(self):
        self.expect_silent_host_given_up("link cut", lambda: self.netns.link(False), lambda: self.netns.link(True))


if __name__ == "__main__":
    unittest.main()
