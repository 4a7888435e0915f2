#!/usr/bin/env python3
"""Agent runs through the app's commands, with the fake claude, codex and gemini first on PATH."""

import base64
import json
import os
import subprocess
import threading
import time
import unittest

from dispatch_util import AgentKitTestCase, call_on_socket
from drive_util import CommandFailed


def process_gone(pid, timeout=30.0):
    """Whether `pid` stops being a live process within `timeout` (a zombie counts as gone)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            return True
        if state in ("Z", "X"):
            return True
        time.sleep(0.05)
    return False


class DispatchRaw(AgentKitTestCase):
    def req(self, prompt, cli="claude", cwd="", **extra):
        return {"cli": cli, "prompt": prompt, "cwd": cwd, **extra}

    def test_claude_streams_its_answer_with_progress_and_the_expected_arguments(self):
        answer = self.drive.call("dispatch_raw", {"dispatchId": 7, "req": self.req("[fake:long] report", cli=" Claude ")})
        self.assertTrue(answer.startswith("line 0 of a long answer\nline 1"))
        events = [e["payload"] for e in self.drive.wait_events("dispatch:progress", 2)]
        self.assertGreaterEqual(len(events), 2)
        self.assertTrue(all(e["dispatchId"] == 7 for e in events))
        self.assertEqual(events[-1]["bytes"], len(answer.encode()) + 1)  # the stream's last line feed
        self.assertEqual(events[-1]["tail"], (answer + "\n")[-220:])
        call = self.agent_calls()[-1]
        self.assertEqual(call["argv"], ["--print", "--output-format", "stream-json", "--verbose",
                                        "--include-partial-messages", "--permission-mode", "plan",
                                        "--", "[fake:long] report"])
        self.assertEqual(call["env"]["CORVANE_DISPATCH_READONLY"], "1")
        self.assertEqual(call["env"]["CORVANE_PRO_CREATE_ACTIVE"], "1")
        self.assertEqual(call["cwd"], os.path.join(self.home, ".corvane", "assistant-work"))

    def test_a_prompt_that_looks_like_an_option_reaches_the_agent_as_a_prompt(self):
        for cli in ("claude", "codex", "gemini"):
            answer = self.drive.call("dispatch_raw", {"dispatchId": 8, "req": self.req("--version", cli=cli)})
            self.assertEqual(answer, f"fake {cli} answer")
            self.assertEqual(self.agent_calls()[-1]["prompt"], "--version")

    def test_failures_come_back_in_the_runner_words(self):
        cases = [
            (self.req("x", cli="claude2"), None, "unknown cli: claude2"),
            (self.req("[fake:silence]"), 1, "claude went quiet for 1s"),
            (self.req("[fake:fail]", cli="codex"), None, "codex exited 3 — boom: something broke"),
            (self.req("[fake:signal]", cli="gemini"), None, "gemini exited -1"),
            (self.req("[fake:nofile]", cli="codex"), None, "codex produced no output file: No such file or directory"),
            (self.req("[fake:empty]", cli="claude"), None, "claude returned an empty response"),
        ]
        for req, timeout, text in cases:
            args = {"dispatchId": 9, "req": req}
            if timeout is not None:
                args["timeoutSecs"] = timeout
            self.assertFails(text, "dispatch_raw", args)
        # The silent agent's own child, when it had started one, went with it.
        for pid in [r["grandchild"] for r in self.agent_log() if "grandchild" in r]:
            self.assertTrue(process_gone(pid))

    def test_cancel_ends_a_running_dispatch_with_everything_it_started(self):
        outcome = {}

        def run():
            try:
                outcome["answer"] = self.drive.call("dispatch_raw", {"dispatchId": 31, "req": self.req("[fake:silence]")})
            except CommandFailed as failure:
                outcome["error"] = failure.text

        worker = threading.Thread(target=run)
        worker.start()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not any("grandchild" in r for r in self.agent_log()):
            time.sleep(0.05)
        [grandchild] = [r["grandchild"] for r in self.agent_log() if "grandchild" in r]
        self.assertIsNone(self.drive.call("dispatch_cancel", {"dispatchId": 31}))
        worker.join(timeout=60)
        self.assertFalse(worker.is_alive())
        self.assertEqual(outcome, {"error": "cancelled"})
        self.assertTrue(process_gone(grandchild))
        self.assertIsNone(self.drive.call("dispatch_cancel", {"dispatchId": 999}))

    def test_content_generation_composes_the_prompt_in_order(self):
        source = "a" * 24000 + "¤"
        answer = self.drive.call("dispatch_content_generate", {"dispatchId": 12, "req": {
            "cli": "gemini", "profile": "quarto", "cwd": "", "input_content": source,
            "refinement": " make it short ", "options_directive": "theme: dark", "retry_error": "[fake:echo]"}})
        order = [answer.find(h) for h in ("# Task\n", "# Generation options (follow these)\ntheme: dark\n",
                                           "# Source document (transform this into the output above)\n",
                                           "\n\n[… source truncated to fit the context window — work from what is shown above …]\n",
                                           "# Additional instructions\nmake it short\n",
                                           "# Your previous attempt was INVALID — fix it\n[fake:echo]\n")]
        self.assertNotIn(-1, order)
        self.assertEqual(order, sorted(order))
        self.assertNotIn("¤", answer)
        self.assertTrue(answer.endswith("Remember: output ONLY the file content. No Markdown code fence, "
                                        "no commentary, no leading or trailing prose."))
        self.assertEqual(self.agent_calls()[-1]["env"]["CORVANE_DISPATCH_READONLY"], "1")
        self.assertFails("no content contract for profile 'Quarto'", "dispatch_content_generate",
                         {"dispatchId": 13, "req": {"cli": "gemini", "profile": "Quarto", "cwd": ""}})

    def test_local_model_stages_images_and_takes_long_prompts_whole(self):
        jpeg = base64.b64encode(b"\xff\xd8\xff\xe0fake jpeg").decode()
        answer = self.drive.call("local_llm_cli", {"cli": "claude", "prompt": " look [fake:echo] ",
                                                    "imagesB64": ["data:image/jpeg;base64," + jpeg, "%%%"]})
        head, _, paths = answer.partition("\n\n[첨부 이미지 — 아래 파일을 읽어서 참고하세요]\n")
        # The prompt goes out untrimmed; only the answer is trimmed, at its ends.
        self.assertEqual(head, "look [fake:echo] ")
        self.assertEqual(self.agent_calls()[-1]["prompt"].split("\n\n")[0], " look [fake:echo] ")
        staged = paths.splitlines()
        self.assertEqual(len(staged), 1)
        self.assertTrue(staged[0].endswith("-0.jpg"))
        with open(staged[0], "rb") as f:
            self.assertEqual(f.read(), b"\xff\xd8\xff\xe0fake jpeg")
        self.assertFails("local_llm_cli requires a prompt", "local_llm_cli", {"cli": "claude", "prompt": " \n "})

        big = "[fake:answer]" + "p" * (200000 - 13)
        self.assertEqual(call_on_socket(self.drive, "local_llm_cli", {"cli": "codex", "prompt": big}), "fake codex answer")
        call = self.agent_calls()[-1]
        self.assertEqual(call["promptLen"], 200000)
        self.assertEqual(call["cwd"], self.home)

    def test_write_runs_go_through_the_write_engine(self):
        repo = os.path.join(self.root, "repo")
        os.makedirs(repo)
        git = ["git", "-C", repo, "-c", "user.email=t@example.invalid", "-c", "user.name=T"]
        subprocess.run(git[:3] + ["init", "-q"], check=True)
        with open(os.path.join(repo, "a.txt"), "w") as f:
            f.write("a\n")
        subprocess.run(git + ["add", "-A"], check=True)
        subprocess.run(git + ["commit", "-qm", "first"], check=True)
        result = self.drive.call("dispatch_raw_write", {"dispatchId": 5, "req": {
            "cli": "claude", "prompt": "[fake:write]", "cwd": repo, "write": True}})
        self.assertEqual(result["result"], "wrote it")
        self.assertTrue(result["changed"])
        self.assertIn("agent-wrote.txt", result["diff"])
        call = self.agent_calls()[-1]
        self.assertIn("--allowedTools=Edit,Write,MultiEdit", call["argv"])
        self.assertIsNone(call["env"]["CORVANE_DISPATCH_READONLY"])


if __name__ == "__main__":
    unittest.main()
