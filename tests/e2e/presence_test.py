"""End-to-end checks of presence and pings through tools/drive, headless: the presence settings,
session pings held and released by the idle time of a private X server, the phone's request
files, sidecars, the share inbox, the write journal, the pad handoff, and an assistant ping's
push through a fake token and send service."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import requires  # noqa: E402
from drive_util import SOURCE_DIR, AppChecks, Drive  # noqa: E402

NO_BUS = "unix:path=/nonexistent/corvane-no-system-bus"
PYTHON = "/usr/bin/python3"


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def wait_for(check, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    value = None
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what} (last value {value!r})")


class PresenceCase(AppChecks, unittest.TestCase):
    def prepare_env(self, env):
        pass

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-presence-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        self.drive.env["CORVANE_NODE_ID"] = "desk-e2e"
        # Neither a display nor logind unless a test brings its own.
        self.drive.env["DBUS_SYSTEM_BUS_ADDRESS"] = NO_BUS
        self.home = self.drive.env["HOME"]
        self.inbox = os.path.join(self.root, "inbox")
        os.makedirs(self.inbox)
        self.prepare_env(self.drive.env)
        self.drive.start()
        self.addCleanup(self.stop)

    def call(self, name, args=None):
        return self.drive.call(name, args)

    def ping(self, snippet, **more):
        args = {"situation": "done", "workspaceRoot": "/w", "workspaceName": "w", "snippet": snippet}
        args.update(more)
        self.assertIsNone(self.call("phone_session_ping", args))

    def published_pings(self):
        self.call("phone_ping_publish", {"inboxPath": self.inbox})
        return read_json(os.path.join(self.inbox, "ping.request.json"))["pings"]


class PresenceCommandsTest(PresenceCase):
    def test_presence_settings_are_clamped_on_write_and_checked_on_read(self):
        self.assertEqual(self.call("get_presence_notify"), {"enabled": True, "thresholdSecs": 90})
        path = os.path.join(self.home, ".corvane", "notify-presence.json")
        for given, stored in ((5, 10), (5000, 3600), (120, 120)):
            self.assertIsNone(self.call("set_presence_notify", {"enabled": True, "thresholdSecs": given}))
            with open(path) as f:
                self.assertEqual(f.read(), '{"enabled":true,"thresholdSecs":%d}' % stored)
        self.call("set_presence_notify", {"enabled": False})
        self.assertEqual(self.call("get_presence_notify"), {"enabled": False, "thresholdSecs": 120})
        with open(path, "w") as f:
            f.write('{"enabled":"no","thresholdSecs":120.0}')
        self.assertEqual(self.call("get_presence_notify"), {"enabled": True, "thresholdSecs": 90})

    def test_pings_stay_held_without_an_idle_source_and_go_at_once_without_gating(self):
        request = os.path.join(self.inbox, "ping.request.json")
        self.assertFalse(self.call("phone_ping_publish", {"inboxPath": self.inbox}))
        self.assertFalse(os.path.exists(request), "a request file is never created")
        with open(request, "w") as f:
            f.write("{}")
        self.ping("held")
        self.assertEqual(self.published_pings(), [])
        self.assertFalse(self.call("phone_ping_publish", {"inboxPath": self.inbox}), "unchanged: not rewritten")

        self.call("set_presence_notify", {"enabled": False})
        self.ping("x" * 5000, target="terminal", sessionId=4)
        pings = self.published_pings()
        self.assertEqual(len(pings), 1)
        ping = pings[0]
        self.assertRegex(ping["id"], r"^ping-\d+-1$")
        self.assertEqual(ping["id"], "ping-%d-1" % ping["ts"])
        self.assertEqual((ping["hub"], ping["target"], ping["sessionId"], len(ping["snippet"])), ("desk-e2e", "terminal", 4, 4000))
        with open(request) as f:
            text = f.read()
        self.assertTrue(text.startswith('{\n  "kind": "corvane-ping",\n  "pings": [') and not text.endswith("\n"))

    def test_pad_handoff_raises_the_active_documents_number(self):
        self.assertEqual(self.call("active_doc_get")["handoff_seq"], 0)
        for expected in (1, 2, 3):
            self.assertEqual(self.call("pad_handoff_set", {"png": "iVBORw0KGgo=", "source": "Tab"}), expected)
        self.assertEqual(self.call("active_doc_get")["handoff_seq"], 3)

    def test_write_journal_rotates_above_its_bound(self):
        folder = os.path.join(self.home, ".corvane")
        os.makedirs(folder, exist_ok=True)
        journal = os.path.join(folder, "write-journal.jsonl")
        with open(journal, "wb") as f:
            f.write(b"x" * 4194304)
        self.call("write_journal_append", {"line": '{"a":1}\r\n'})
        self.assertEqual(os.path.getsize(journal), 4194304 + 8)
        self.call("write_journal_append", {"line": '{"b":2}'})
        with open(journal, "rb") as f:
            self.assertEqual(f.read(), b'{"b":2}\n')
        self.assertEqual(os.path.getsize(os.path.join(folder, "write-journal.1.jsonl")), 4194304 + 8)
        self.assertEqual(os.stat(journal).st_mode & 0o777, 0o600)

    def test_sidecar_that_arrives_late_is_merged(self):
        audio = os.path.join(self.inbox, "rec.m4a")
        sidecar = os.path.join(self.inbox, "rec.corvane.json")

        def arrive():
            time.sleep(10)
            with open(sidecar, "w") as f:
                f.write('{"targetWorkspace":"/w"}')

        threading.Thread(target=arrive, daemon=True).start()
        self.assertIsNone(self.call("phone_sidecar_write", {"audioPath": audio, "patch": {"status": "received"}}))
        with open(sidecar) as f:
            self.assertEqual(f.read(), '{\n  "status": "received",\n  "targetWorkspace": "/w"\n}')
        self.assertEqual(self.fails("phone_sidecar_write", {"audioPath": "/", "patch": {}}), "audio_path has no parent directory")

    def test_results_and_from_desktop_publish_only_into_existing_request_files(self):
        self.assertFalse(self.call("phone_results_publish", {"inboxPath": self.inbox, "recordings": None}))
        results = os.path.join(self.inbox, "results.request.json")
        with open(results, "w") as f:
            f.write("not json")
        self.assertTrue(self.call("phone_results_publish", {"inboxPath": self.inbox, "recordings": None}))
        self.assertEqual(read_json(results), {"kind": "corvane-results", "recordings": None, "v": 1})

        outside = os.path.join(self.root, "secret.txt")
        with open(outside, "w") as f:
            f.write("secret")
        folder = os.path.join(self.inbox, "from-desktop")
        os.makedirs(folder)
        with open(os.path.join(folder, "Photo.JPG"), "wb") as f:
            f.write(b"\xff\xd8\xff")
        os.symlink(outside, os.path.join(folder, "link.txt"))
        request = os.path.join(self.inbox, "from-desktop.request.json")
        open(request, "w").close()
        self.assertTrue(self.call("phone_from_desktop_publish", {"inboxPath": self.inbox}))
        self.assertFalse(self.call("phone_from_desktop_publish", {"inboxPath": self.inbox}))
        files = read_json(request)["files"]
        self.assertEqual([(f["name"], f["mime"], f["b64"], f["oversize"], f["size"]) for f in files],
                         [("Photo.JPG", "image/jpeg", "/9j/", False, 3)])

    def test_share_inbox_announces_new_files_once(self):
        with open(os.path.join(self.inbox, "old.m4a"), "w") as f:
            f.write("x")
        missing = os.path.join(self.root, "missing")
        self.assertEqual(self.fails("share_inbox_watch", {"path": missing}),
                         f"Inbox path did not respond within 3 s: {missing}")
        self.assertEqual(self.fails("share_inbox_watch", {"path": os.path.join(self.inbox, "old.m4a")}),
                         "Inbox path is not a directory: " + os.path.join(self.inbox, "old.m4a"))
        self.assertIsNone(self.call("share_inbox_watch", {"path": self.inbox}))
        for name in ("voice_phone.m4a", "clip.crdownload", "ping.request.json", "roster.desk-2.json"):
            with open(os.path.join(self.inbox, name), "w") as f:
                f.write("x")
        events = wait_for(lambda: self.drive.events("share:received"), "the announcement", 30)
        time.sleep(9)  # two more polls: nothing else is announced
        events = self.drive.events("share:received")
        self.assertEqual([e["payload"] for e in events],
                         [{"path": os.path.join(self.inbox, "voice_phone.m4a"), "filename": "voice_phone.m4a"}])
        self.assertIsNone(self.call("share_inbox_stop"))
        self.assertIsNone(self.call("share_inbox_stop"))

    def test_share_inbox_runs_while_any_window_asks_for_it(self):
        for window in ("main", "main-2"):
            self.assertIsNone(self.drive.call("share_inbox_watch", {"path": self.inbox}, window=window))
        self.assertIsNone(self.drive.call("share_inbox_stop", window="main-2"))
        with open(os.path.join(self.inbox, "still.m4a"), "w") as f:
            f.write("x")
        events = wait_for(lambda: self.drive.events("share:received"), "the announcement", 30)
        self.assertEqual([e["payload"]["filename"] for e in events], ["still.m4a"])

        self.assertIsNone(self.drive.call("share_inbox_stop", window="main"))
        with open(os.path.join(self.inbox, "after.m4a"), "w") as f:
            f.write("x")
        time.sleep(9)  # two polling intervals: nothing is looking any more
        self.assertEqual([e["payload"]["filename"] for e in self.drive.events("share:received")], ["still.m4a"])


@requires.programs("/usr/bin/Xvfb", "xdotool")
class PresenceXvfbTest(PresenceCase):
    """The app reads the idle time of a private X server; only xdotool connects besides it."""

    def prepare_env(self, env):
        self.xvfb = subprocess.Popen(["/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "320x240x24", "-nolisten", "tcp", "-noreset"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(self.xvfb.stdout.close)
        self.addCleanup(self.xvfb.wait)
        self.addCleanup(self.xvfb.terminate)
        number = self.xvfb.stdout.readline().decode().strip()
        self.assertTrue(number.isdigit(), "Xvfb did not start")
        self.display = ":" + number
        env["DISPLAY"] = self.display
        env["CORVANE_SHELL"] = "headless"
        state = os.path.join(env["HOME"], ".corvane")
        os.makedirs(state, exist_ok=True)
        with open(os.path.join(state, "notify-presence.json"), "w") as f:
            f.write('{"enabled":true,"thresholdSecs":10}')
        with open(os.path.join(self.inbox, "ping.request.json"), "w") as f:
            f.write("{}")

    def test_held_ping_is_released_once_the_user_is_idle_and_held_again_after_input(self):
        self.ping("first")
        self.assertEqual(self.published_pings(), [], "a ping made just after start is held")
        pings = wait_for(self.published_pings, "the release", 90)
        self.assertEqual(len(pings), 1)
        made = int(re.match(r"ping-(\d+)-\d+$", pings[0]["id"]).group(1))
        self.assertGreater(pings[0]["ts"], made, "released with the release time")

        subprocess.run(["xdotool", "mousemove", "5", "7"], env={**os.environ, "DISPLAY": self.display}, check=True, timeout=30)
        self.ping("second", workspaceRoot="/other")
        self.assertEqual([p["snippet"] for p in self.published_pings()], ["first"], "the user is back: held again")


class FakePush:
    def __init__(self, root):
        self.dir = os.path.join(root, "push")
        os.makedirs(self.dir)
        key, pub = os.path.join(self.dir, "key.pem"), os.path.join(self.dir, "pub.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                       check=True, capture_output=True, timeout=120)
        subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", pub], check=True, capture_output=True, timeout=60)
        with open(key) as f:
            self.key = f.read()
        self.server = subprocess.Popen([PYTHON, os.path.join(SOURCE_DIR, "tests", "support", "fake_push_server.py"), self.dir, pub, "proj-e2e"],
                                       stdout=subprocess.PIPE)
        self.origin = "http://127.0.0.1:%d" % int(self.server.stdout.readline())

    def requests(self, path):
        log = os.path.join(self.dir, "requests.jsonl")
        if not os.path.exists(log):
            return []
        with open(log) as f:
            return [r for r in map(json.loads, f) if r["path"] == path]

    def close(self):
        self.server.terminate()
        self.server.wait()
        self.server.stdout.close()


@requires.programs("openssl")
class AssistantPushTest(PresenceCase):
    def prepare_env(self, env):
        self.push = FakePush(self.root)
        self.addCleanup(self.push.close)
        env["CORVANE_FCM_BASE"] = self.push.origin
        state = os.path.join(env["HOME"], ".corvane")
        os.makedirs(state, exist_ok=True)
        with open(os.path.join(state, "fcm-service-account.json"), "w") as f:
            json.dump({"type": "service_account", "project_id": "proj-e2e", "private_key": self.push.key,
                       "client_email": "desk@proj-e2e.iam.gserviceaccount.com", "token_uri": self.push.origin + "/token"}, f)
        with open(os.path.join(state, "push-tokens.json"), "w") as f:
            json.dump({"devices": {d: {"token": t, "platform": "android", "name": d, "updated_at": 1}
                                   for d, t in (("a", "good-1"), ("b", "bad"), ("c", "good-2"))}}, f, indent=2)

    def test_an_assistant_ping_is_pushed_to_every_device_and_enters_the_ring(self):
        with open(os.path.join(self.inbox, "ping.request.json"), "w") as f:
            f.write("{}")
        self.call("assistant_node_ping", {"taskId": "t-1", "title": "T", "cwd": "/w", "summary": "s" * 500, "ok": True, "at": 17})
        sends = wait_for(lambda: len(self.push.requests("/v1/projects/proj-e2e/messages:send")) == 3 and
                         self.push.requests("/v1/projects/proj-e2e/messages:send"), "three sends", 60)
        tokens = self.push.requests("/token")
        self.assertEqual(len(tokens), 1)
        self.assertTrue(tokens[0]["verified"], tokens[0])
        claims = tokens[0]["claims"]
        self.assertEqual((claims["aud"], claims["exp"] - claims["iat"]), (self.push.origin + "/token", 3600))
        for send in sends:
            note = json.loads(send["body"])["message"]["notification"]
            self.assertEqual((note["title"], len(note["body"])), ("Assistant \u00b7 T", 180))

        pings = self.published_pings()
        self.assertEqual([(p["situation"], p["task"], p["ok"], len(p["snippet"])) for p in pings], [("assistant", "t-1", True, 500)])
        self.assertEqual(self.call("active_doc_get")["handoff_seq"], 0)
        self.assertEqual(self.call("pad_handoff_set", {"png": "x"}), 1)
        self.assertEqual(self.call("active_doc_get")["handoff_seq"], 1)

        self.drive.stop()
        with open(os.path.join(self.drive.env["CORVANE_DRIVE_DIR"], "app.stderr"), encoding="utf-8", errors="replace") as f:
            lines = [line for line in f.read().splitlines() if line.startswith("[push]")]
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("[push] send failed: fcm 400 Bad Request: "), lines[0])


if __name__ == "__main__":
    unittest.main()
