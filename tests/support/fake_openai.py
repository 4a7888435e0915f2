"""The fake OpenAI-compatible endpoint (fake_openai_server.py) for Python tests: started as a
python3 child on 127.0.0.1, its request log read back as a list."""

import json
import os
import subprocess
import sys
import tempfile
import time

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_openai_server.py")
STREAM_TEXT = "Hello, streamed world! 안녕하세요, 스트림입니다."


class FakeOpenAi:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="fake-openai-")
        self.log_path = os.path.join(self.dir, "requests.jsonl")
        self.process = subprocess.Popen([sys.executable, SERVER, self.log_path], stdout=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        if not line.strip():
            raise AssertionError("the fake OpenAI-compatible server did not start")
        self.port = int(line)

    def base(self, suffix="/v1"):
        return f"http://127.0.0.1:{self.port}{suffix}"

    def records(self):
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def requests(self):
        return [r for r in self.records() if "path" in r]

    def wait_for(self, predicate, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for record in self.records():
                if predicate(record):
                    return record
            time.sleep(0.05)
        return None

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)
