"""The app's key store against a real Secret Service: GNOME Keyring in a private D-Bus session,
with keys stored and read by secret-tool as another client would.

Checks that the fal key the person saved reaches the agents' settings through `fal_mcp_connect`,
that Claude Code reads the entry back, and that the key is never printed by the app.
"""
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from drive_util import CommandFailed, Drive
import requires

SERVICE = "com.velmora.corvane-pro.video"
CLI_BIN = requires.AGENT_CLI_BIN


class SecretService:
    """A session bus of its own with an unlocked login keyring in the test's home."""

    def __init__(self, env):
        self.env = env
        # A runtime folder of its own: the keyring daemon keeps its control socket there, and one
        # shared with a running desktop session would hand the requests to that session's daemon.
        runtime = os.path.join(env["HOME"], "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env["XDG_RUNTIME_DIR"] = runtime
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    text=True)
        address = self.bus.stdout.readline().strip()
        self.bus.stdout.close()
        if not address:
            raise AssertionError("dbus-daemon printed no address")
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        # --unlock reads the login keyring's password from its input and creates the keyring.
        self.keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                        env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, text=True)
        self.keyring.stdin.write("test-password")
        self.keyring.stdin.close()
        self._wait_for_own_daemon()

    def _bus(self, method, *args):
        done = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                               "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus." + method, *args],
                              env=self.env, capture_output=True, text=True, timeout=30)
        return done.stdout.strip() if done.returncode == 0 else ""

    def _wait_for_own_daemon(self):
        # Any request for the secrets name before this daemon holds it makes the bus start a
        # keyring of its own, without the unlocked login collection, and that one keeps the name.
        # On a loaded machine the daemon can take seconds, so wait for it, asking in a way that
        # starts nothing.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.keyring.poll() is not None:
                raise AssertionError(f"gnome-keyring-daemon exited with {self.keyring.returncode}")
            if self._bus("NameHasOwner", "org.freedesktop.secrets") == "(true,)":
                owner = self._bus("GetConnectionUnixProcessID", "org.freedesktop.secrets")
                if owner != f"(uint32 {self.keyring.pid},)":
                    raise AssertionError(f"the secrets name belongs to another process: {owner}")
                return
            time.sleep(0.1)
        raise AssertionError("gnome-keyring-daemon did not take the secrets name within 60 s")

    def store(self, account, secret):
        deadline = time.monotonic() + 60
        while True:  # the daemon takes its bus name a moment after it starts
            done = subprocess.run(["secret-tool", "store", "--label", "test key", "service", SERVICE, "account", account],
                                  env=self.env, input=secret, capture_output=True, text=True, timeout=60)
            if done.returncode == 0 or time.monotonic() > deadline:
                return done
            time.sleep(0.2)

    def lookup(self, account):
        return subprocess.run(["secret-tool", "lookup", "service", SERVICE, "account", account],
                              env=self.env, capture_output=True, text=True, timeout=60)

    def close(self):
        for proc in (self.keyring, self.bus):
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


@requires.programs("dbus-daemon", "gdbus", "gnome-keyring-daemon", "secret-tool")
class KeyringTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        self.drive.env.pop("CORVANE_KEYSTORE", None)
        self.secrets = SecretService(self.drive.env)
        self.addCleanup(self.secrets.close)
        self.home = self.drive.env["HOME"]

    def test_fal_key_from_the_keyring_reaches_the_agent_settings(self):
        key = "fal-test-0123:secret\"quote"
        stored = self.secrets.store("fal", key)
        self.assertEqual(stored.returncode, 0, stored.stderr)
        self.assertEqual(self.secrets.lookup("fal").stdout, key)

        self.drive.start()
        self.addCleanup(self.drive.stop)
        self.assertEqual(self.drive.call("fal_mcp_connect", {"provider": "claude_code", "enabled": True}), None)
        with open(os.path.join(self.home, ".claude.json")) as f:
            entry = json.load(f)["mcpServers"]["fal-ai"]
        self.assertEqual(entry["headers"]["Authorization"], f"Bearer {key}")
        status = {row["provider"]: row for row in self.drive.call("fal_mcp_status")}
        self.assertTrue(status["claude_code"]["installed"], status)
        self.assertNotIn(key, json.dumps(status), "the key is never shown back")

        if requires.available(self, "claude"):
            env = dict(self.drive.env, PATH=CLI_BIN + os.pathsep + "/usr/bin:/bin")
            got = subprocess.run([os.path.join(CLI_BIN, "claude"), "mcp", "get", "fal-ai"], env=env, cwd=self.home,
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180)
            self.assertIn("https://", got.stdout, got.stdout + got.stderr)
            self.assertIn("Authorization", got.stdout, got.stdout + got.stderr)

    def test_without_a_stored_key_nothing_is_written(self):
        self.drive.start()
        self.addCleanup(self.drive.stop)
        with self.assertRaises(CommandFailed) as failed:
            self.drive.call("fal_mcp_connect", {"provider": "claude_code", "enabled": True})
        self.assertEqual(failed.exception.text,
                         "fal is not connected: paste your fal API key in the video provider settings first")
        self.assertFalse(os.path.exists(os.path.join(self.home, ".claude.json")))


if __name__ == "__main__":
    unittest.main()
