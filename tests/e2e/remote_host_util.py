"""A remote terminal and an agent session on a private loopback sshd, for the scripts that take
the host away under them (frozen, killed)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

import requires  # noqa: E402
import ssh_test_host  # noqa: E402
from drive_util import CommandFailed, Drive, DriveTestCase  # noqa: E402

WAIT = 60.0
CONNECTION_LOST = "the SSH connection was lost (the host stopped answering)"
# A keep-alive after 20 s of silence from the server, the connection given up when the fourth in
# a row has gone unanswered for its interval too: 100 s after the host's last word.
GIVE_UP = 5 * 20.0
# What a busy machine adds: the time between a look and the next, the event reaching the driver.
MARGIN = 45.0


class NetNamespace:
    """A network namespace of the test's own with its loopback up, held by a sleeping process.
    Everything the test runs there shares that loopback, which link(False) takes down: packets
    stop without a word to either side, as over a cut cable."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--net", "sh", "-c", "ip link set lo up && echo ready && exec sleep 100000"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if self.holder.stdout.readline().strip() != "ready":
            self.close()
            raise OSError("no network namespace")

    def prefix(self):
        return ["nsenter", "-t", str(self.holder.pid), "-n"]

    def run(self, argv, **kwargs):
        return subprocess.run(self.prefix() + argv, **kwargs)

    def link(self, up):
        self.run(["ip", "link", "set", "lo", "up" if up else "down"], check=True, capture_output=True, timeout=30)

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()


class NamespacedDrive(Drive):
    """tools/drive run inside a network namespace, so the app and its sockets are there."""

    def __init__(self, root, namespace):
        super().__init__(root)
        self.namespace = namespace

    def run(self, *argv, timeout=90):
        from drive_util import DRIVE
        return self.namespace.run([DRIVE, *argv], env=self.env, cwd=self.root, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=timeout)


def as_bytes(text):
    return list(text.encode())


class RemoteHostCase(DriveTestCase):
    """A fresh app and a private daemon with the alias "box" for every test. A subclass whose
    `namespace()` gives one runs both in that network namespace."""

    def namespace(self):
        return None

    def setUp(self):
        requires.need(self, "sshd", "ssh-keygen")
        if os.getuid() != 0:
            requires.skip_for_machine(self, "not-root")
        if not ssh_test_host.can_serve():
            requires.skip_for_machine(self, "namespace")
        self.netns = self.namespace()
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = NamespacedDrive(self.root, self.netns) if self.netns else Drive(self.root)
        self.drive.start()
        home = self.drive.env["HOME"]
        ssh = os.path.join(home, ".ssh")
        os.makedirs(ssh, mode=0o700, exist_ok=True)
        key = ssh_test_host.make_key(os.path.join(ssh, "id_ed25519"))
        self.host = ssh_test_host.SshTestHost(os.path.join(self.root, "sshd"),
                                              prefix=self.netns.prefix() if self.netns else ())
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

    def expect_silent_host_given_up(self, what, silence, restore):
        """With a terminal and an agent session open, `silence` makes the host stop answering:
        within the keep-alive schedule and a margin the terminal ends with code -1 and a request
        waiting on the host fails with the lost connection, while the app keeps answering; after
        `restore`, new sessions on the host work."""
        terminal = self.connect()
        self.expect_shell_answers(terminal, "before")
        agent = self.open_agent()
        self.assertIn("corvane-agent", [e["name"] for e in self.drive.call("remote_agent_list",
                                                                            {"sessionId": agent, "path": "."})])

        silence()
        started = time.monotonic()

        # A request that waits on the silent host, on a thread of its own: the driver's wait is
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
        self.assertIsNotNone(ended, f"no terminal:exit within {GIVE_UP + MARGIN:.0f} s of the {what}")
        self.assertEqual(ended["payload"], {"session_id": terminal, "code": -1})
        print(f"{what}: terminal:exit {exit_after:.1f} s after it", file=sys.stderr)

        waiting.join(GIVE_UP + MARGIN + 90)
        self.assertFalse(waiting.is_alive(), "the agent request never came back")
        done = answer["done"]
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn(CONNECTION_LOST, done.stderr)
        self.assertLess(answer["after"], GIVE_UP + MARGIN, "the agent request failed too late")
        print(f"{what}: the agent request failed {answer['after']:.1f} s after it", file=sys.stderr)
        # The session stays until closed and says why it fails.
        with self.assertRaises(CommandFailed) as again:
            self.drive.call("remote_agent_ping", {"sessionId": agent, "path": "."})
        self.assertIn(CONNECTION_LOST, again.exception.text)

        self.assertIsNone(self.drive.call("remote_agent_close", {"sessionId": agent}))

        # New connections to the host work once it is there again.
        restore()
        self.expect_new_sessions_work("after")

