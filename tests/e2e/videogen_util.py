"""The stand-in for the six video generation services (tests/support/fake_video_providers.py)
over TLS with a throw-away certificate authority, and the environment that points the app at it."""
import json
import os
import subprocess
import sys
import time

from drive_util import SOURCE_DIR

FAKE = os.path.join(SOURCE_DIR, "tests", "support", "fake_video_providers.py")


def make_certificates(folder):
    """ca.pem and a server certificate for 127.0.0.1 and localhost, made with openssl."""
    def run(*argv):
        subprocess.run(["openssl", *argv], check=True, capture_output=True, timeout=120)

    os.makedirs(folder, exist_ok=True)
    p = lambda name: os.path.join(folder, name)  # noqa: E731
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("ca.key"),
        "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Corvane test authority", "-addext",
        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("server.key"),
        "-out", p("server.csr"), "-subj", "/CN=localhost")
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
        "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext"))
    return p("ca.pem"), p("server.pem"), p("server.key")


class FakeProviders:
    def __init__(self, folder):
        self.folder = folder
        self.log = os.path.join(folder, "requests.jsonl")
        self.script_path = os.path.join(folder, "script.json")
        self.ca, cert, key = make_certificates(os.path.join(folder, "tls"))
        self.proc = subprocess.Popen([sys.executable, FAKE, self.log, self.script_path, "--tls", cert, key],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.origin = f"https://127.0.0.1:{self.port}"

    def env(self):
        o = self.origin
        return {
            "CORVANE_HTTP_CA_FILE": self.ca,
            "CORVANE_FAL_QUEUE_URL": o + "/falq",
            "CORVANE_FAL_REST_URL": o + "/falrest",
            "CORVANE_FAL_MEDIA_HOST": f"127.0.0.1:{self.port}/media",
            "CORVANE_RUNWAY_API_URL": o + "/runway",
            "CORVANE_MINIMAX_API_URL": o + "/minimax",
            "CORVANE_LUMA_API_URL": o + "/luma",
            "CORVANE_KLING_API_URL": o + "/kling",
            "CORVANE_GEMINI_API_URL": o + "/gemini",
        }

    def script(self, value):
        with open(self.script_path + ".tmp", "w") as f:
            json.dump(value, f)
        os.replace(self.script_path + ".tmp", self.script_path)

    def requests(self, prefix="", method=None):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            rows = [json.loads(line) for line in f if line.strip()]
        return [r for r in rows if r["path"].startswith(prefix) and (method is None or r["method"] == method)]

    def close(self):
        self.proc.stdout.close()
        self.proc.terminate()
        self.proc.wait(timeout=30)


def wait_until(check, what, timeout=120.0):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = check()
        if last:
            return last
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}; last: {last!r}")


def fal_job_file(workspace, fake, job_id=1000040):
    """A job file that records a fal job running when the app ended, and a finished one."""
    base = fake.origin + "/falq/requests/slow-1"
    req = {"provider": "fal", "model": "bytedance/seedance-2.0/text-to-video", "prompt": "slow", "resolution": None,
           "duration": None, "aspect_ratio": None, "generate_audio": None, "image_path": None, "image_paths": None,
           "cwd": workspace}
    jobs = [
        {"id": job_id - 1, "label": "Seedance 2.0", "provider": "fal", "status": "done", "output": workspace + "/falai-1.mp4",
         "error": None, "price": "", "req": req, "handle": None},
        {"id": job_id, "label": "Seedance 2.0", "provider": "fal", "status": "running", "output": None, "error": None,
         "price": "~$0.05/초", "req": req,
         "handle": {"provider": "fal", "id": "", "status_url": base + "/status", "response_url": base, "cancel_url": base + "/cancel"}},
    ]
    os.makedirs(os.path.join(workspace, ".corvane"), exist_ok=True)
    with open(os.path.join(workspace, ".corvane", "videogen-jobs.json"), "w") as f:
        f.write(json.dumps(jobs, indent=2, ensure_ascii=False))
