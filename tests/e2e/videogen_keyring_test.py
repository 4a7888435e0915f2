#!/usr/bin/env python3
"""The video providers' keys against a real Secret Service: GNOME Keyring in a private D-Bus
session, with secret-tool as the other reader and writer. A key connected in the app is found by
secret-tool; one stored by secret-tool shows the provider connected; a locked keyring gives
"not connected" and a store that fails with the keyring's own text."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import CommandFailed, Drive  # noqa: E402
from keyring_test import SERVICE, SecretService  # noqa: E402
import requires  # noqa: E402


def connected(drive):
    return {p["id"]: p["connected"] for p in drive.call("video_providers_status")}


@requires.programs("dbus-daemon", "gdbus", "gnome-keyring-daemon", "secret-tool")
class VideoKeys(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        self.drive.env.pop("CORVANE_KEYSTORE", None)

    def start(self):
        self.drive.start()
        self.addCleanup(self.drive.stop)

    def test_keys_go_both_ways_between_the_app_and_secret_tool(self):
        secrets = SecretService(self.drive.env)
        self.addCleanup(secrets.close)
        self.assertEqual(secrets.store("runway", "rw-from-tool").returncode, 0)
        self.start()
        self.assertEqual(connected(self.drive), {"fal": False, "minimax": False, "runway": True, "kling": False,
                                                 "luma": False, "veo": False})
        self.assertIs(self.drive.call("video_provider_connect", {"provider": "fal", "apiKey": "  fal-key-1\n"}), True)
        found = secrets.lookup("fal")
        self.assertEqual((found.returncode, found.stdout), (0, "fal-key-1"))
        status = self.drive.call("video_providers_status")
        self.assertTrue(status[0]["connected"])
        self.assertNotIn("fal-key-1", json.dumps(status))
        self.assertNotIn("rw-from-tool", json.dumps(status))
        # The Kling pair is stored whole; an empty key removes the item.
        self.assertIs(self.drive.call("video_provider_connect", {"provider": "kling", "apiKey": "ak:sk:x"}), True)
        self.assertEqual(secrets.lookup("kling").stdout, "ak:sk:x")
        self.assertIs(self.drive.call("video_provider_connect", {"provider": "fal", "apiKey": ""}), False)
        self.assertNotEqual(secrets.lookup("fal").stdout, "fal-key-1")
        self.assertFalse(connected(self.drive)["fal"])

    def test_a_locked_keyring_reads_nothing_and_refuses_a_store(self):
        # A session bus without the unlocked daemon: D-Bus starts the keyring itself, with no
        # collection it may write to (the keyring's own text follows "keychain set: ").
        runtime = os.path.join(self.drive.env["HOME"], "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.drive.env["XDG_RUNTIME_DIR"] = runtime
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=self.drive.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(bus.wait, 10)
        self.addCleanup(bus.terminate)
        self.drive.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        bus.stdout.close()
        self.start()
        self.assertEqual(set(connected(self.drive).values()), {False})
        with self.assertRaises(CommandFailed) as failed:
            self.drive.call("video_provider_connect", {"provider": "runway", "apiKey": "rk"})
        self.assertTrue(failed.exception.text.startswith("keychain set: "), failed.exception.text)


if __name__ == "__main__":
    unittest.main()
