#!/usr/bin/env python3
"""The embedded terminal through tools/drive: a bash session's environment and UTF-8 locale, one
exit event per closed session, tmux mode on a private server, the "--tmux-cleanup" mode, and a
fake `claude` that plays its Stop hook inside a terminal session and reaches every window as
"corvane:cli-done"."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from drive_util import EXECUTABLE, AppChecks, CommandFailed, Drive
import requires

WAIT = 60.0

# Plays Claude Code's Stop hook: runs the command the installer put into settings.json with the
# hook's JSON object on standard input.
FAKE_CLAUDE = """#!/usr/bin/python3
import json, os, subprocess, sys
settings = json.load(open(os.path.join(os.environ["HOME"], ".claude", "settings.json")))
command = settings["hooks"]["Stop"][0]["hooks"][0]["command"]
payload = json.dumps({"session_id": "s1", "transcript_path": sys.argv[1]})
subprocess.run(["sh", "-c", command], input=payload.encode(), check=True)
print("fake-claude-finished")
"""


def text_bytes(text):
    return list(text.encode())


class TerminalThroughTheDriver(AppChecks, unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-term-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        env = self.drive.env
        # A home folder whose path holds a blank and a quote, so the hook command must quote it.
        home = os.path.join(self.root, "home o'neil dir")
        os.makedirs(home)
        env["HOME"] = home
        env["SHELL"] = "/bin/bash"
        for name in ("LC_ALL", "LC_CTYPE", "PROMPT_COMMAND"):
            env.pop(name, None)
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "claude"), "w") as f:
            f.write(FAKE_CLAUDE)
        os.chmod(os.path.join(bin_dir, "claude"), 0o755)
        env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
        with open(os.path.join(home, ".bashrc"), "w") as f:
            f.write("PS1='$ '\n")
        self.home = home
        self.addCleanup(self.drive.end_terminals)

    def start(self):
        self.drive.start()
        self.addCleanup(self.stop)

    def output(self, sid):
        data = bytearray()
        for event in self.drive.events("terminal:data"):
            if event["payload"]["session_id"] == sid:
                data.extend(event["payload"]["data"])
        return data.decode("utf-8", "replace")

    def wait_output(self, sid, needle):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            text = self.output(sid)
            if needle in text:
                return text
            time.sleep(0.2)
        self.fail(f"{needle!r} never appeared; output so far: {self.output(sid)!r}")

    def test_bash_session_environment_locale_and_one_exit(self):
        self.start()
        sid = self.drive.call("terminal_create_session", {"cwd": self.root, "cols": 100, "rows": 30})
        self.drive.call("terminal_write", {"sessionId": sid, "data": text_bytes(
            "printf '<%s|%s|%s|%s|%s>\\n' \"$CORVANE_PRO_PTY\" \"$CORVANE_SESSION_TOKEN\" \"$TERM\" \"$PWD\" \"$LC_CTYPE\"\r")})
        self.wait_output(sid, f"<1|{sid}|xterm-256color|{self.root}|C.UTF-8>")
        self.drive.call("terminal_write", {"sessionId": sid, "data": text_bytes("printf '\u00e9\\n' | wc -m | sed 's/^/n=/'\r")})
        self.wait_output(sid, "n=2")
        self.drive.call("terminal_close", {"sessionId": sid})
        self.drive.wait_events("terminal:exit", 1, timeout=WAIT)
        # A second session's whole life, so a stray second exit of the first would be seen too.
        other = self.drive.call("terminal_create_session", {"cwd": self.root, "cols": 80, "rows": 24})
        self.drive.call("terminal_close", {"sessionId": other})
        self.drive.wait_events("terminal:exit", 2, timeout=WAIT)
        exits = [e for e in self.drive.events("terminal:exit") if e["payload"]["session_id"] == sid]
        self.assertEqual(len(exits), 1)
        self.assertEqual(exits[0]["payload"]["code"], -1)
        self.assertEqual(exits[0]["target"], "*")
        with self.assertRaises(CommandFailed) as failure:
            self.drive.call("terminal_write", {"sessionId": sid, "data": [104]})
        self.assertEqual(failure.exception.text, "no terminal session")

    def test_io_trace_follows_a_session_when_asked_for(self):
        # The trace goes to the shared debug log; only what this run appends is looked at.
        log = "/tmp/corvane-debug.log"
        start = os.path.getsize(log) if os.path.exists(log) else 0
        self.drive.env["CORVANE_TIO_LOG"] = "1"
        self.start()
        sid = self.drive.call("terminal_create_session", {"cwd": self.root, "cols": 80, "rows": 24})
        self.drive.call("terminal_write", {"sessionId": sid, "data": text_bytes("echo traced\r")})
        self.wait_output(sid, "traced")
        self.drive.call("terminal_close", {"sessionId": sid})
        self.drive.wait_events("terminal:exit", 1, timeout=WAIT)

        def trace():
            with open(log, "rb") as f:
                f.seek(start)
                return re.findall(r"\[term-io \d+\] (.*)", f.read().decode("utf-8", "replace"))
        expected = [rf"reader live sid={sid} pid=Some\(\d+\)", rf"write ok sid={sid} len=12",
                    rf"reader (eof|err) sid={sid} total=[1-9]\d*"]
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            lines = trace()
            if all(any(re.fullmatch(e, line) for line in lines) for e in expected):
                break
            time.sleep(0.2)
        lines = trace()
        for e in expected:
            self.assertTrue(any(re.fullmatch(e, line) for line in lines), (e, lines))
        # A write to a session that is gone is traced as a miss.
        with self.assertRaises(CommandFailed):
            self.drive.call("terminal_write", {"sessionId": sid, "data": [104]})
        self.assertIn(f"write MISS sid={sid} len=1", trace())

    def test_stop_hook_reaches_every_window_with_the_last_answer(self):
        self.start()
        settings = os.path.join(self.home, ".claude", "settings.json")
        with open(settings, "rb") as f:
            first = f.read()
        with open(os.path.join(self.home, ".corvane", "hooks", "cli-done.sh"), "rb") as f:
            self.assertEqual(len(f.read()), 1136)
        transcript = os.path.join(self.root, "transcript.jsonl")
        with open(transcript, "w") as f:
            f.write(json.dumps({"type": "user", "message": {"content": "hi"}}) + "\n")
            f.write(json.dumps({"type": "assistant", "message": {"content": [{"type": "text", "text": "All tests pass."}]}}) + "\n")
        sid = self.drive.call("terminal_create_session", {"cwd": self.root, "cols": 80, "rows": 24})
        self.drive.call("terminal_write", {"sessionId": sid, "data": text_bytes(f"claude '{transcript}'\r")})
        self.wait_output(sid, "fake-claude-finished")
        done = self.drive.wait_events("corvane:cli-done", 1, timeout=WAIT)
        self.assertEqual(len(done), 1, done)
        self.assertEqual(done[0]["target"], "*")
        self.assertEqual(done[0]["payload"], {"sessionId": sid, "text": "All tests pass."})

        # A second start leaves Claude Code's settings as they were.
        self.stop()
        self.drive.start()
        with open(settings, "rb") as f:
            self.assertEqual(f.read(), first)

    @requires.programs("tmux")
    def test_tmux_session_keeps_running_after_close_and_cleanup_mode_ends_it(self):
        self.start()
        name = "corvane-0a1b2c3d-tab0-pane0"
        sid = self.drive.call("terminal_create_session",
                              {"cwd": self.root, "cols": 80, "rows": 24, "tmuxSessionName": name})
        env = self.drive.env
        deadline = time.monotonic() + WAIT
        shown = ""
        while time.monotonic() < deadline:
            shown = subprocess.run(["tmux", "show-environment", "-t", "=" + name, "CORVANE_SESSION_TOKEN"],
                                   env=env, capture_output=True, text=True).stdout
            if shown:
                break
            time.sleep(0.2)
        self.assertEqual(shown, f"CORVANE_SESSION_TOKEN={name}\n")
        self.drive.call("terminal_close", {"sessionId": sid})
        self.drive.wait_events("terminal:exit", 1, timeout=WAIT)
        sessions = self.drive.call("tmux_list_sessions")
        self.assertEqual([s["name"] for s in sessions], [name])
        subprocess.run(["tmux", "new-session", "-d", "-s", "corvane-other", "--", "/bin/bash", "--norc"], env=env, check=True)
        subprocess.run(["tmux", "new-session", "-d", "-s", "mine", "--", "/bin/bash", "--norc"], env=env, check=True)

        cleanup = subprocess.run([EXECUTABLE, "--tmux-cleanup"], env=env, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(cleanup.returncode, 0, cleanup.stderr)
        self.assertEqual(cleanup.stdout.splitlines(),
                         ["killed: corvane-0a1b2c3d-tab0-pane0", "killed: corvane-other",
                          "corvane --tmux-cleanup: killed 2 session(s)"])
        left = subprocess.run(["tmux", "list-sessions", "-F", "#{session_name}"], env=env, capture_output=True, text=True)
        self.assertEqual(left.stdout, "mine\n")

        no_tmux = dict(env, PATH=os.path.join(self.root, "bin"))
        missing = subprocess.run([EXECUTABLE, "--tmux-cleanup"], env=no_tmux, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((missing.returncode, missing.stdout, missing.stderr),
                         (0, "", "corvane --tmux-cleanup: tmux is not on PATH; nothing to do.\n"))


if __name__ == "__main__":
    unittest.main()
