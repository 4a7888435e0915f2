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
from drive_util import Drive  # noqa: E402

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
        self.assertEqual(self.curl("POST", "/live/control", [self.owner(), "Content-Type: application/json"],
                                   data='{"cmd":"status"}')[::2], (501, '{"error":"control not implemented"}'))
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

        phone = "Authorization: bearer  " + paired["token"]
        self.assertEqual(self.curl("GET", "/live/health", [phone])[::2], (200, health))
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


if __name__ == "__main__":
    unittest.main()
