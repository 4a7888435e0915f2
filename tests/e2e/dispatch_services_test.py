#!/usr/bin/env python3
"""The services around the agent runner: the Gemini key in a real Secret Service (gnome-keyring on
a private session bus), which CLIs are installed, and the search path taken from the login shell."""

import json
import os
import shutil
import stat
import subprocess
import time
import unittest

from dispatch_util import KIT, AgentKitTestCase
import requires

KEY_ATTRS = ["service", "com.velmora.corvane-pro.cli", "account", "gemini_api_key"]


@requires.programs("dbus-daemon", "gnome-keyring-daemon", "secret-tool")
class GeminiKeyInKeyring(AgentKitTestCase):
    def prepare_env(self, env):
        env.pop("CORVANE_KEYSTORE", None)
        runtime = os.path.join(self.root, "run")
        os.makedirs(runtime, mode=0o700)
        env["XDG_RUNTIME_DIR"] = runtime
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self.addCleanup(self.bus.kill)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        self.keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        env=env)
        self.addCleanup(self.keyring.kill)
        self.keyring.stdin.write(b"test-password")
        self.keyring.stdin.close()
        self.env = env
        # The daemon answers on the bus before it has made and unlocked its login collection,
        # where the app stores the key: it is ready once a secret can be stored there.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            probe = subprocess.run(["secret-tool", "store", "--label=probe", "service", "probe"], input=b"probe",
                                   env=env, capture_output=True)
            if probe.returncode == 0:
                subprocess.run(["secret-tool", "clear", "service", "probe"], env=env, capture_output=True)
                break
            time.sleep(0.2)

    def secret(self):
        found = subprocess.run(["secret-tool", "lookup", *KEY_ATTRS], env=self.env, capture_output=True, text=True)
        return found.stdout if found.returncode == 0 else None

    def settings(self):
        with open(os.path.join(self.home, ".gemini", "settings.json")) as f:
            return f.read()

    def test_storing_and_clearing_the_key(self):
        self.assertFalse(self.drive.call("gemini_api_key_status"))
        self.assertTrue(self.drive.call("gemini_set_api_key", {"apiKey": "  AIza-test-key \n"}))
        self.assertEqual(self.secret(), "AIza-test-key")
        self.assertEqual(json.loads(self.settings()), {"security": {"auth": {"selectedType": "gemini-api-key"}}})
        self.assertTrue(self.drive.call("gemini_api_key_status"))
        # A gemini run gets the key in its environment; other CLIs never see it.
        self.drive.call("dispatch_raw", {"dispatchId": 1, "req": {"cli": "Gemini ", "prompt": "hi", "cwd": ""}})
        self.drive.call("dispatch_raw", {"dispatchId": 2, "req": {"cli": "claude", "prompt": "hi", "cwd": ""}})
        calls = self.agent_calls()
        self.assertEqual(calls[0]["env"]["GEMINI_API_KEY"], "AIza-test-key")
        self.assertIsNone(calls[1]["env"]["GEMINI_API_KEY"])

        self.assertIsNone(self.drive.call("gemini_clear_api_key"))
        self.assertIsNone(self.secret())
        self.assertEqual(json.loads(self.settings()), {"security": {"auth": {"selectedType": "oauth-personal"}}})
        self.assertFalse(self.drive.call("gemini_api_key_status"))

    def test_a_settings_file_that_is_no_object_stops_the_key(self):
        os.makedirs(os.path.join(self.home, ".gemini"))
        with open(os.path.join(self.home, ".gemini", "settings.json"), "w") as f:
            f.write("[1]")
        self.assertFails("gemini settings.json is not a JSON object", "gemini_set_api_key", {"apiKey": "k"})
        self.assertEqual(self.settings(), "[1]")
        self.assertIsNone(self.secret())


class Availability(AgentKitTestCase):
    def test_installed_and_authed(self):
        os.makedirs(os.path.join(self.home, ".gemini"))
        statuses = self.drive.call("dispatch_available_clis")
        self.assertEqual([s["id"] for s in statuses], ["claude", "codex", "gemini"])
        self.assertTrue(all(s["installed"] for s in statuses))
        # Start-up may set up claude's folder itself (its stop hook); codex's stays absent.
        expected = [os.path.exists(os.path.join(self.home, dot)) for dot in (".claude", ".codex", ".gemini")]
        self.assertEqual(expected[1:], [False, True])
        self.assertEqual([s["authed"] for s in statuses], expected)
        self.assertEqual(list(statuses[0].keys()), ["id", "installed", "authed"])


def write_profile(home, text):
    path = os.path.join(home, ".bash_profile")
    with open(path, "w") as f:
        f.write(text)


@requires.programs("/bin/bash")
class LoginShellPath(AgentKitTestCase):
    KIT_ON_PATH = False

    def prepare_env(self, env):
        env["SHELL"] = "/bin/bash"
        extra = os.path.join(env["HOME"], "tools with space")
        os.makedirs(extra)
        os.symlink(os.path.join(KIT, "fake_agent.py"), os.path.join(extra, "gemini"))
        write_profile(env["HOME"], f'export PATH="{extra}:$PATH"\n')

    def test_the_app_finds_programs_the_login_shell_adds(self):
        gemini = [s for s in self.drive.call("dispatch_available_clis") if s["id"] == "gemini"][0]
        self.assertTrue(gemini["installed"])
        answer = self.drive.call("dispatch_raw", {"dispatchId": 3, "req": {"cli": "gemini", "prompt": "hi", "cwd": ""}})
        self.assertEqual(answer, "fake gemini answer")


@requires.programs("/bin/bash")
class LoginShellThatNeverReturns(AgentKitTestCase):
    KIT_ON_PATH = False

    def prepare_env(self, env):
        env["SHELL"] = "/bin/bash"
        extra = os.path.join(env["HOME"], "extra")
        os.makedirs(extra)
        os.symlink(os.path.join(KIT, "fake_agent.py"), os.path.join(extra, "gemini"))
        # The folder would be added only after the sleep; start-up gives up long before.
        write_profile(env["HOME"], f'sleep 600\nexport PATH="{extra}:$PATH"\n')

    def test_start_up_goes_on_with_the_plain_path(self):
        gemini = [s for s in self.drive.call("dispatch_available_clis") if s["id"] == "gemini"][0]
        self.assertEqual(gemini["installed"], shutil.which("gemini") is not None)
        # The probe's whole process group was ended, sleep included.
        sleepers = subprocess.run(["pgrep", "-f", "-u", str(os.getuid()), "^sleep 600$"], capture_output=True, text=True)
        for pid in sleepers.stdout.split():
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environ = f.read()
            except OSError:
                continue  # ended meanwhile
            self.assertNotIn(b"HOME=" + self.home.encode() + b"\0", environ)


if __name__ == "__main__":
    unittest.main()
