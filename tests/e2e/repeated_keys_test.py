"""A command call that gives a key twice is refused before anything runs. The calls are written as
raw lines to the headless app's standard input (tools/drive would write them through a JSON
encoder of its own, which cannot repeat a key), with the fake agents first on PATH: a refused call
starts no agent and emits nothing."""

import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from dispatch_util import KIT  # noqa: E402
from drive_util import EXECUTABLE, START_TIMEOUT, isolated_env  # noqa: E402

WAIT = 90.0

# (raw arguments, the key named in the refusal)
CALLS = [
    ('"dispatch_raw","args":{"dispatchId":70,"req":{"cli":"claude","prompt":"x","cwd":"","cwd":"/tmp"}}', "cwd"),
    ('"dispatch_raw","args":{"dispatchId":71,"req":{"cli":"claude","cli":"codex","prompt":"x","cwd":""}}', "cli"),
    ('"dispatch_content_generate","args":{"dispatchId":72,"req":{"cli":"claude","profile":"quarto","cwd":"",'
     '"profile":"slidev"}}', "profile"),
    ('"video_queue_enqueue","args":{"label":"l","price":"","req":{"provider":"fal","model":"m","prompt":"a",'
     '"prompt":"b","cwd":"/tmp"}}', "prompt"),
]


class RepeatedKeys(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-repeat-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        env = isolated_env(self.root)
        env["CORVANE_SHELL"] = "headless"
        env["PATH"] = KIT + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        self.log = os.path.join(self.root, "agents.log")
        env["FAKE_AGENT_LOG"] = self.log
        env.pop("FAKE_AGENT_MODE", None)
        env["CORVANE_KEYSTORE"] = "memory"
        self.stderr = open(os.path.join(self.root, "app.stderr"), "wb")
        self.addCleanup(self.stderr.close)
        self.app = subprocess.Popen([EXECUTABLE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                    env=env, cwd=self.root)
        self.addCleanup(self.end_app)
        self.lines = queue.Queue()
        threading.Thread(target=self.read_app, daemon=True).start()
        self.assertEqual(self.next_line(START_TIMEOUT), {"ready": True})

    def read_app(self):
        for raw in self.app.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self.lines.put(None)

    def next_line(self, timeout=WAIT):
        line = self.lines.get(timeout=timeout)
        self.assertIsNotNone(line, "the app ended its output")
        return json.loads(line)

    def end_app(self):
        if self.app.poll() is None:
            self.app.stdin.close()
            try:
                self.app.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.app.kill()
                self.app.wait()

    def send(self, line):
        self.app.stdin.write(line.encode() + b"\n")
        self.app.stdin.flush()

    def answer(self, id):
        """The answer to call `id`, and every event line written before it."""
        events = []
        while True:
            message = self.next_line()
            if message.get("id") == id:
                return message, events
            if "event" in message:
                events.append(message)

    def agent_runs(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [record for record in map(json.loads, filter(str.strip, f)) if "argv" in record]

    def test_a_repeated_key_is_refused_before_the_command_runs(self):
        for number, (call, key) in enumerate(CALLS, start=1):
            with self.subTest(key=key):
                self.send(f'{{"id":{number},"cmd":{call}}}')
                answer, events = self.answer(number)
                self.assertEqual(answer, {"id": number, "err": f"duplicate field `{key}`"})
                self.assertEqual([e["event"] for e in events], [])
        # The same call without the repeat does reach the agent, so its absence above means the
        # refused calls never ran.
        self.send('{"id":9,"cmd":"dispatch_raw","args":{"dispatchId":73,"req":{"cli":"claude","prompt":"x",'
                  '"cwd":"/tmp"}}}')
        answer, events = self.answer(9)
        self.assertEqual(answer, {"id": 9, "ok": "fake claude answer"})
        self.assertEqual({e["payload"]["dispatchId"] for e in events if e["event"] == "dispatch:progress"}, {73})
        runs = self.agent_runs()
        self.assertEqual([(r["cli"], r["prompt"][:40]) for r in runs], [("claude", "x")])
        # Nor was anything queued for generation.
        self.send('{"id":10,"cmd":"video_queue_status"}')
        answer, _ = self.answer(10)
        self.assertEqual(answer, {"id": 10, "ok": []})


if __name__ == "__main__":
    unittest.main()
