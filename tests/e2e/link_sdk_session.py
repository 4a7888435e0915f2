"""The official MCP SDK client as a long-lived session for end-to-end tests of the agent link:
tests/mcp-sdk/tool_session.mjs answers one tool call per line, so a test can call tools through
`corvane --mcp-server` and the bridge, and look at the real window in between. The client is
installed from the pinned lock file into the same work folder as for the SDK check."""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "mcp-sdk"))

from drive_util import EXECUTABLE  # noqa: E402
import run_check  # noqa: E402


class ToolSession:
    def __init__(self, home):
        work = run_check.prepared("tool_session.mjs")
        env = dict(os.environ, CORVANE_EXECUTABLE=EXECUTABLE, MCP_CHECK_HOME=home)
        self.process = subprocess.Popen(["node", "tool_session.mjs"], cwd=work, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        first = self.process.stdout.readline()
        if json.loads(first or "{}").get("ready") is not True:
            raise AssertionError(f"the SDK client did not connect: {first!r}")

    def call(self, name, arguments=None):
        """The tool result as the client received it ({"content": [...], ...})."""
        self.process.stdin.write(json.dumps({"name": name, "arguments": arguments or {}}) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("the SDK client ended")
        answer = json.loads(line)
        if "failure" in answer:
            raise AssertionError(f"{name}: {answer['failure']}")
        return answer

    def text(self, name, arguments=None):
        """The result's only item, a text."""
        result = self.call(name, arguments)
        content = result.get("content", [])
        if len(content) != 1 or content[0].get("type") != "text":
            raise AssertionError(f"{name}: expected one text item, got {result!r}")
        return content[0]["text"]

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
