"""End-to-end checks of the live channel: the real app started through tools/drive inside a user
and network namespace of the test's own, whose loopback carries the two tailnet addresses
100.64.0.1 (this desktop) and 100.64.0.2 (a paired phone, where curl binds). A fake `tailscale`
first on PATH reports the desktop's address. Traffic never leaves the namespace."""

import base64
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import requires  # noqa: E402
from drive_util import EXECUTABLE, SOURCE_DIR, Drive  # noqa: E402

DESKTOP = "100.64.0.1"
PHONE = "100.64.0.2"
WAIT = 90.0
SKIP_LINE = "[live] no tailnet IP \u2014 live channel skipped (Drive path still active)"


class Namespace:
    """A process holding a user and network namespace with both addresses on its loopback."""

    def __init__(self):
        setup = (f"ip link set lo up && ip addr add {DESKTOP}/10 dev lo && ip addr add {PHONE}/10 dev lo"
                 " && echo ready && exec sleep 100000")
        self.holder = subprocess.Popen(["unshare", "--user", "--map-root-user", "--net", "sh", "-c", setup],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.holder.stdout.readline()
        if line.strip() != "ready":
            self.close()
            raise OSError("no namespace")

    def prefix(self):
        return ["nsenter", "-t", str(self.holder.pid), "-U", "-n", "--preserve-credentials"]

    def run(self, argv, **kwargs):
        return subprocess.run(self.prefix() + argv, **kwargs)

    def popen(self, argv, **kwargs):
        return subprocess.Popen(self.prefix() + argv, **kwargs)

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()


def namespace_or_none():
    if not (shutil.which("unshare") and shutil.which("nsenter") and shutil.which("ip")):
        return None
    try:
        return Namespace()
    except OSError:
        return None


class NamespacedDrive(Drive):
    """tools/drive run inside the namespace, so the app's sockets are there."""

    def __init__(self, root, namespace):
        super().__init__(root)
        self.namespace = namespace

    def run(self, *argv, timeout=90):
        from drive_util import DRIVE
        return self.namespace.run([DRIVE, *argv], env=self.env, cwd=self.root, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=timeout)


class LiveServiceTest(unittest.TestCase):
    def setUp(self):
        requires.need(self, "curl", "unshare", "nsenter", "ip")
        self.namespace = namespace_or_none()
        if self.namespace is None:
            requires.skip_for_machine(self, "netns")
        self.addCleanup(self.namespace.close)
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-live-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = NamespacedDrive(self.root, self.namespace)
        self.drive.env["HOSTNAME"] = "desk-e2e"
        self.home = self.drive.env["HOME"]
        self.token_file = os.path.join(self.home, ".corvane", "live.token")

    def with_fake_tailscale(self):
        folder = os.path.join(self.root, "fakebin")
        os.makedirs(folder, exist_ok=True)
        script = os.path.join(folder, "tailscale")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nif [ "$1 $2" = "ip -4" ]; then printf "{DESKTOP}\\nfd7a::1\\n"; exit 0; fi\nexit 1\n')
        os.chmod(script, 0o755)
        self.drive.env["PATH"] = folder + os.pathsep + self.drive.env.get("PATH", "")

    def start(self):
        self.drive.start()
        self.addCleanup(self.stop)

    def stop(self):
        if self.drive.running:
            done = self.drive.stop()
            self.assertEqual(done.returncode, 0, done.stderr)

    def wait_addr(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            addr = self.drive.call("live_addr")
            if addr:
                return addr
            time.sleep(0.1)
        self.fail("the live service never bound:\n" + self.app_stderr())

    def app_stderr(self):
        try:
            with open(os.path.join(self.drive.env["CORVANE_DRIVE_DIR"], "app.stderr"), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def curl(self, method, path, headers=(), data=None, extra=()):
        """(status, headers text, body) as the phone sees them."""
        argv = ["curl", "-sS", "--max-time", "60", "--interface", PHONE, "-X", method, "-D", "-",
                f"http://{self.addr}{path}"]
        for header in headers:
            argv += ["-H", header]
        if data is not None:
            body = os.path.join(self.root, "body")
            with open(body, "w", encoding="utf-8") as f:
                f.write(data)
            argv += ["--data-binary", "@" + body]
        argv += list(extra)
        done = self.namespace.run(argv, capture_output=True, timeout=90)
        self.assertEqual(done.returncode, 0, done.stderr)
        raw = done.stdout.decode("utf-8", "replace")
        # Interim answers come first; the last head is the answer's.
        while raw.startswith("HTTP/1.1 100"):
            raw = raw.split("\r\n\r\n", 1)[1]
        head, _, body = raw.partition("\r\n\r\n")
        return int(head.split(" ", 2)[1]), head, body

    def owner(self):
        with open(self.token_file, encoding="utf-8") as f:
            return "Authorization: Bearer " + f.read().strip()

    def test_the_service_serves_its_routes_to_a_paired_phone(self):
        self.with_fake_tailscale()
        self.start()
        self.addr = self.wait_addr()
        self.assertEqual(self.addr, f"{DESKTOP}:8788")
        self.assertIn(f"[live] serving on {DESKTOP}:8788 (control=on)", self.app_stderr())
        self.assertEqual(self.drive.call("tailscale_status"), {"ip": DESKTOP, "up": True})

        with open(self.token_file, "rb") as f:
            token = f.read()
        self.assertRegex(token.decode(), r"^[0-9a-f]{64}$")
        self.assertEqual(stat.S_IMODE(os.stat(self.token_file).st_mode), 0o600)
        self.assertEqual(self.drive.call("live_token"), token.decode())
        self.assertNotIn(token.decode(), self.app_stderr())

        health = '{"nodeId":"desk-e2e","platform":"linux","v":1,"vision":true,"whisper":true}'
        self.assertEqual(self.curl("GET", "/live/health", [self.owner()])[::2], (200, health))
        for header in ([], ["Authorization: Bearer wrong"], ["Authorization: Bearer\t" + token.decode()]):
            self.assertEqual(self.curl("GET", "/live/health", header)[::2], (401, ""))
        self.assertEqual(self.curl("GET", "/live/nothing", [self.owner()])[0], 404)

        # Limits come from the head: a refused upload's body is never waited for.
        status, _, _ = self.curl("POST", "/live/upload", ["Authorization: Bearer wrong", "Expect: 100-continue"],
                                 data="x" * 200000)
        self.assertEqual(status, 401)
        self.assertEqual(self.curl("POST", "/live/upload", [self.owner()], data="abc")[::2],
                         (501, '{"error":"upload not accepted (no upload_dir)"}'))
        # The owner may ask for the desktop's status through the control route.
        status, _, body = self.curl("POST", "/live/control", [self.owner(), "Content-Type: application/json"],
                                    data='{"cmd":"status"}')
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertEqual((answer["ok"], answer["result"]["ok"], answer["result"]["platform"]), (True, True, "linux"))
        self.assertRegex(answer["result"]["liveAddr"], r"^100\.64\.0\.1:\d+$")
        status, head, body = self.curl("POST", "/live/query", [self.owner(), "Content-Type: application/json",
                                                              "Transfer-Encoding: chunked"], data='{"prompt":"hi"}')
        self.assertEqual((status, body), (200, 'event: error\ndata: {"error":"no LLM configured"}\n\n'))
        self.assertIn("text/event-stream", head)
        self.assertEqual(self.curl("POST", "/live/pair", ["Content-Type: application/json"],
                                   data="x" * 17000)[0], 413)

        # Pairing: a wrong code, then the one the dialog shows.
        code = self.drive.call("live_pair_open")
        self.assertRegex(code, r"^[0-9a-f]{64}$")
        pair = ["Content-Type: application/json"]
        self.assertEqual(self.curl("POST", "/live/pair", pair, data='{"code":"nope"}')[::2],
                         (401, '{"error":"pairing code not accepted","ok":false}'))
        status, _, body = self.curl("POST", "/live/pair", pair, data=json.dumps(
            {"code": code, "name": "Test Phone", "platform": "android"}))
        self.assertEqual(status, 200, body)
        paired = json.loads(body)
        self.assertEqual(list(paired), ["deviceId", "name", "ok", "platform", "token"])
        device_file = os.path.join(self.home, ".corvane", "devices", paired["deviceId"] + ".json")
        self.assertEqual(stat.S_IMODE(os.stat(device_file).st_mode), 0o600)
        events = self.drive.wait_events("corvane:live-device-paired", 1, timeout=WAIT)
        self.assertEqual(events[-1]["payload"], {"deviceId": paired["deviceId"], "name": "Test Phone",
                                                 "platform": "android"})

        self.assertRegex(paired["deviceId"], r"^[0-9a-f]{32}$")
        self.assertRegex(paired["token"], r"^[0-9a-f]{64}$")
        with open(device_file, encoding="utf-8") as f:
            stored = f.read()
        self.assertFalse(stored.endswith("\n"))
        self.assertEqual(list(json.loads(stored)), ["token", "device_id", "name", "platform", "created_at", "role",
                                                    "node_tokens"])
        self.assertEqual(stored, json.dumps(json.loads(stored), indent=2))

        phone = "Authorization: bearer  " + paired["token"]
        self.assertEqual(self.curl("GET", "/live/health", [phone])[::2], (200, health))
        for _ in range(19):
            self.assertEqual(self.curl("GET", "/live/health", [phone])[0], 200)
        # The access log: one line per refusal, keys sorted; the twenty quick requests are one
        # session line with the device's name; the unknown path left nothing.
        with open(os.path.join(self.home, ".corvane", "access.jsonl"), encoding="utf-8") as f:
            lines = [line for line in f.read().split("\n") if line]
        records = [json.loads(line) for line in lines]
        refusals = [(line, r) for line, r in zip(lines, records) if r["ok"] is False]
        self.assertGreaterEqual(len(refusals), 4)
        for line, record in refusals:
            self.assertEqual(list(record), ["at", "cmd", "deviceId", "ip", "name", "ok"], line)
            self.assertEqual(line, json.dumps(record, separators=(",", ":"), sort_keys=True, ensure_ascii=False))
        sessions = [r for r in records if r["ok"] is True and r["deviceId"] == paired["deviceId"]]
        self.assertEqual(len(sessions), 1, lines)
        self.assertEqual((sessions[0]["name"], sessions[0]["ip"], sessions[0]["cmd"]), ("Test Phone", PHONE, "/live/health"))
        self.assertFalse([r for r in records if r["cmd"] == "/live/nothing"], lines)
        listed = self.drive.call("live_paired_devices")
        self.assertNotIn(paired["token"], json.dumps(listed))
        [device] = [d for d in listed["devices"] if d["deviceId"] == paired["deviceId"]]
        self.assertEqual((device["name"], device["platform"], device["role"], device["lastIp"]),
                         ("Test Phone", "android", "", PHONE))
        self.assertTrue(any(r.get("ip") == PHONE for r in listed["refusals"]), listed["refusals"])

        self.assertTrue(self.drive.call("live_revoke_device", {"deviceId": paired["deviceId"]}))
        self.assertEqual(self.curl("GET", "/live/health", [phone])[0], 401)
        self.assertFalse(self.drive.call("live_revoke_device", {"deviceId": "../" + paired["deviceId"]}))

        issued = self.drive.call("live_issue_device_token", {"name": " Study ", "platform": "linux"})
        self.assertEqual(self.curl("GET", "/live/health", ["Authorization: Bearer " + issued["token"]])[0], 200)

        # A restart keeps the token file as it is.
        before = os.stat(self.token_file)
        self.stop()
        self.drive.start()
        self.addr = self.wait_addr()
        after = os.stat(self.token_file)
        with open(self.token_file, "rb") as f:
            self.assertEqual(f.read(), token)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))

    def test_a_taken_port_moves_the_service_to_the_next(self):
        self.with_fake_tailscale()
        blocker = self.namespace.popen([sys.executable, "-m", "http.server", "--bind", DESKTOP, "8788"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.root)
        self.addCleanup(lambda: (blocker.send_signal(signal.SIGTERM), blocker.wait()))
        deadline = time.monotonic() + WAIT
        while self.namespace.run(["curl", "-s", "-o", "/dev/null", f"http://{DESKTOP}:8788/"]).returncode != 0:
            self.assertLess(time.monotonic(), deadline, "the blocker never listened")
            time.sleep(0.1)
        self.start()
        self.addr = self.wait_addr()
        self.assertEqual(self.addr, f"{DESKTOP}:8789")
        self.assertEqual(self.curl("GET", "/live/health", [self.owner()])[0], 200)

    def test_without_a_tailnet_address_the_channel_is_skipped_but_the_token_is_made(self):
        # No tailscale anywhere on this PATH.
        self.drive.env["PATH"] = "/usr/bin:/bin"
        self.start()
        deadline = time.monotonic() + WAIT
        while SKIP_LINE not in self.app_stderr():
            self.assertLess(time.monotonic(), deadline, self.app_stderr())
            time.sleep(0.1)
        self.assertIsNone(self.drive.call("live_addr"))
        self.assertRegex(self.drive.call("live_token"), r"^[0-9a-f]{64}$")
        self.assertEqual(self.drive.call("tailscale_status"), {"ip": None, "up": False})


FIXTURE = os.path.join(os.path.dirname(os.path.dirname(EXECUTABLE)), "tests", "live_fixture")
FAKE_OPENAI = os.path.join(SOURCE_DIR, "tests", "support", "fake_openai_server.py")


class LiveQueryAndUploadTest(unittest.TestCase):
    """The query and upload routes with what the desktop never configures: an endpoint (the fake
    OpenAI-compatible server on the desktop's address) and an upload folder."""

    def setUp(self):
        requires.need(self, "curl", "unshare", "nsenter", "ip")
        self.namespace = namespace_or_none()
        if self.namespace is None:
            requires.skip_for_machine(self, "netns")
        self.addCleanup(self.namespace.close)
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-live-fixture-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.log = os.path.join(self.root, "requests.jsonl")
        fake = self.spawn(["/usr/bin/python3", FAKE_OPENAI, self.log, DESKTOP], terminate=True)
        port = fake.stdout.readline().strip()
        self.inbox = os.path.join(self.root, "inbox")
        os.makedirs(self.inbox, mode=0o755)
        self.owner = "f" * 64
        self.service = self.spawn([FIXTURE, DESKTOP, self.owner, f"http://{DESKTOP}:{port}/v1", "default-model",
                                   self.inbox, "hub-e2e"])
        self.addr = self.service.stdout.readline().strip()
        self.assertTrue(self.addr.startswith(DESKTOP + ":"), self.addr)

    def spawn(self, argv, terminate=False):
        """A child in the namespace, ended with the test: by closing its input, or (the fake
        server, which serves until told) by SIGTERM."""
        child = self.namespace.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def end():
            if terminate:
                child.terminate()
            child.stdin.close()
            try:
                child.wait(timeout=30)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
            child.stdout.close()
        self.addCleanup(end)
        return child

    def curl(self, path, headers, data_file=None, extra=()):
        argv = ["curl", "-sS", "-N", "--max-time", "120", "--interface", PHONE, "-o", "-", "-w", "\n%{http_code}",
                f"http://{self.addr}{path}", "-H", f"Authorization: Bearer {self.owner}"]
        for header in headers:
            argv += ["-H", header]
        if data_file is not None:
            argv += ["--data-binary", "@" + data_file]
        done = self.namespace.run(argv + list(extra), capture_output=True, timeout=180)
        self.assertEqual(done.returncode, 0, done.stderr)
        body, _, status = done.stdout.decode("utf-8", "replace").rpartition("\n")
        return int(status), body

    def body(self, text, name="body"):
        path = os.path.join(self.root, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def query(self, model):
        return self.curl("/live/query", ["Content-Type: application/json"],
                         self.body(json.dumps({"prompt": "hello", "model": model})))

    def test_query_streams_the_endpoints_answer_as_events(self):
        status, body = self.query("lines")
        self.assertEqual((status, body), (200, "data: one\ndata: two\n\n:skip\n\n:skip\n\nevent: done\ndata: {}\n\n"))
        status, body = self.query("tools")
        self.assertTrue(body.startswith(":skip\n\n") and body.endswith("event: done\ndata: {}\n\n"), body)
        self.assertNotIn("\ndata: {\"", body)
        status, body = self.query("error-after")
        self.assertTrue(body.startswith("data: partial\n\nevent: error\ndata: {\"error\":\"invalid response: "), body)
        self.assertNotIn("event: done", body)
        # Silence upstream: empty comments every 15 s until the next delta.
        status, body = self.query("pause-17")
        self.assertRegex(body, r"^data: before\n\n(:\n\n)+data: after\n\n")
        self.assertTrue(body.endswith("event: done\ndata: {}\n\n"), body)
        with open(self.log, encoding="utf-8") as f:
            models = [json.loads(line)["body"]["model"] for line in f if '"path"' in line]
        self.assertEqual(models, ["lines", "tools", "error-after", "pause-17"])

    def test_upload_stores_the_file_and_a_pending_job(self):
        meta = base64.b64encode(json.dumps({"stem": "memo.1", "op": "transcribe", "ext": "wav",
                                            "replyId": "desk-b", "replyAddr": f"{PHONE}:8788"}).encode()).decode()
        payload = os.path.join(self.root, "payload")
        with open(payload, "wb") as f:
            f.write(os.urandom(3 << 20))
        # Over a megabyte curl asks for "100 Continue" first; chunked as a phone may send it.
        status, body = self.curl("/live/upload", [f"x-corvane-meta: {meta}", "Transfer-Encoding: chunked"], payload)
        self.assertEqual((status, body), (200, '{"ok":true,"stem":"memo.1"}'))
        stored = os.path.join(self.inbox, ".memo.1.wav")
        with open(stored, "rb") as a, open(payload, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(stat.S_IMODE(os.stat(stored).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.inbox).st_mode), 0o700)
        with open(os.path.join(self.inbox, ".memo.1.job.json"), encoding="utf-8") as f:
            job = json.load(f)
        self.assertEqual((job["status"], job["kind"], job["v"], job["hub"], job["op"], job["sourceFile"], job["replyTo"]),
                         ("pending", "corvane-job", 1, "hub-e2e", "transcribe", stored,
                          {"addr": f"{PHONE}:8788", "id": "desk-b"}))
        self.assertEqual(sorted(os.listdir(self.inbox)), [".memo.1.job.json", ".memo.1.wav"])
        status, body = self.curl("/live/upload", [f"x-corvane-meta: {meta[:-1]}"], payload)
        self.assertEqual((status, body), (400, '{"error":"missing or undecodable x-corvane-meta"}'))


if __name__ == "__main__":
    unittest.main()
