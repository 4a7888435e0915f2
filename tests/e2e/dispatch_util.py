"""The fake agent kit for end-to-end tests of the agent dispatch: an app started with the kit's
claude, codex and gemini first on PATH and the kit's log in the test's root."""

import json
import os
import shutil
import tempfile
import time
from importlib.machinery import SourceFileLoader
from importlib.util import module_from_spec, spec_from_loader

from drive_util import DRIVE, REQUEST_TIMEOUT, SOURCE_DIR, CommandFailed, Drive, DriveTestCase

KIT = os.path.join(SOURCE_DIR, "tests", "support", "fake-agents")


class AgentKitTestCase(DriveTestCase):
    """Like DriveTestCase, with the fake agents first on PATH (unless KIT_ON_PATH is false)."""

    KIT_ON_PATH = True
    GTK = False

    def prepare_env(self, env):
        """Hook for a test class to change the app's environment before it starts."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        self.log_path = os.path.join(self.root, "agents.log")
        env = self.drive.env
        if self.KIT_ON_PATH:
            env["PATH"] = KIT + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        env["FAKE_AGENT_LOG"] = self.log_path
        env.pop("FAKE_AGENT_MODE", None)
        env.pop("CORVANE_DISPATCH_READONLY", None)
        # No session bus: the Gemini key lives in the in-memory key store unless a test gives one.
        env["CORVANE_KEYSTORE"] = "memory"
        self.prepare_env(env)
        self.drive.start(gtk=self.GTK)

    @property
    def home(self):
        return self.drive.env["HOME"]

    def agent_log(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def agent_calls(self):
        return [r for r in self.agent_log() if "argv" in r]

    def wait_for_calls(self, count, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.agent_calls()) >= count:
                return self.agent_calls()
            time.sleep(0.05)
        return self.agent_calls()


def _drive_module():
    loader = SourceFileLoader("corvane_drive", DRIVE)
    module = module_from_spec(spec_from_loader("corvane_drive", loader))
    loader.exec_module(module)
    return module


def call_on_socket(drive, name, args, timeout=REQUEST_TIMEOUT):
    """A call whose arguments are too long for tools/drive's command line (Linux refuses one
    argument of 128 KiB), sent to the drive's daemon the way tools/drive sends it."""
    module = _drive_module()
    answer = module.request(drive.env["CORVANE_DRIVE_DIR"],
                            {"op": "call", "window": "main", "cmd": name, "args": args, "timeout": timeout}, timeout)
    if "ok" in answer:
        return answer["ok"]
    if "err" in answer:
        raise CommandFailed(answer["err"])
    raise AssertionError(f"drive answered {answer!r}")
