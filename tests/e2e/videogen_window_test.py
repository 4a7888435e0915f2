#!/usr/bin/env python3
"""Video generation in the real GTK window, with a private keyring and the local stand-in
services: Settings → AI stores a Runway key (secret-tool reads it back), the tray's "New video…"
queues a Runway prompt, the tray shows the job running and then done, and "Open" shows the clip
in a tab; an app started again over a job file with a fal job still running follows it to its
end. Screenshots of the three panels go to CORVANE_VIDEOGEN_SHOTS_DIR (default /tmp/shots-61)."""
import base64
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import isolated_env  # noqa: E402
from keyring_test import SecretService  # noqa: E402
import requires  # noqa: E402
from videogen_util import FakeProviders, fal_job_file  # noqa: E402
from viewer_util import ViewerTestCase  # noqa: E402

SHOTS = os.environ.get("CORVANE_VIDEOGEN_SHOTS_DIR", "/tmp/shots-61")
WAIT = 120.0


def js(value):
    return json.dumps(value)


@requires.programs("xvfb-run", "dbus-daemon", "gdbus", "gnome-keyring-daemon", "secret-tool", "openssl")
class VideoGenWindow(ViewerTestCase):
    def setUp(self):
        super().setUp()
        self.fake = FakeProviders(os.path.join(self.root, "fake"))
        self.addCleanup(self.fake.close)
        env = isolated_env(self.root)
        self.secrets = SecretService(env)
        self.addCleanup(self.secrets.close)
        self.changes = {"XDG_RUNTIME_DIR": env["XDG_RUNTIME_DIR"], "DBUS_SESSION_BUS_ADDRESS": env["DBUS_SESSION_BUS_ADDRESS"],
                        "CORVANE_KEYSTORE": None, **self.fake.env()}

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        png = base64.b64decode(self.drive.shell("snapshot", {"label": "main"}))
        with open(os.path.join(SHOTS, f"{name}.png"), "wb") as f:
            f.write(png)

    def click(self, selector):
        self.wait_for(f"!!document.querySelector({js(selector)})", True, timeout=WAIT)
        self.eval(f"document.querySelector({js(selector)}).click(); null")

    def job_status(self, job_id):
        return f"document.querySelector('#video-queue [data-id=\"{job_id}\"]')?.dataset.status || null"

    def ensure_open(self, folder):
        if folder not in (self.eval("document.querySelector('.sidebar-title')?.title || ''") or ""):
            self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder, timeout=WAIT)

    def test_a_key_a_queued_clip_and_a_job_followed_after_a_restart(self):
        folder = self.workspace("ws", {"notes.md": "# notes\n"})
        self.fake.script({"statuses": {"runway": [{"status": "PENDING"}, {"status": "RUNNING"},
                                                  {"status": "SUCCEEDED", "output": ["{base}/media/runway.mp4"]}]}})
        self.start(env=self.changes)
        self.ensure_open(folder)

        # Settings → AI: the six providers, a Runway key pasted and stored in the keyring.
        self.choose("settings")
        self.click(".settings-nav [data-section=ai]")
        self.wait_for("document.querySelectorAll('#video-providers .vgen-provider').length", 6, timeout=WAIT)
        self.eval("(() => { const k = document.querySelector('.vgen-key[data-provider=runway]');"
                  " k.value = '  rw-window-key  '; })(); null")
        self.click(".vgen-connect[data-provider=runway]")
        self.wait_for("document.querySelector('#video-providers .vgen-provider[data-provider=runway]')?.dataset.connected",
                      "true", timeout=WAIT)
        found = self.secrets.lookup("runway")
        self.assertEqual((found.returncode, found.stdout), (0, "rw-window-key"))
        self.assertEqual(self.eval("document.querySelector('.vgen-key[data-provider=runway]').value"), "",
                         "a stored key is never filled back in")
        self.shot("video-providers")
        self.click(".dock-close[data-panel=SettingsDialog]")

        # The tray's "New video…": a Runway prompt, queued.
        if not self.eval("!!document.getElementById('video-queue')"):
            self.click("#toggle-video-queue")
        self.wait_for("!!document.getElementById('video-queue')", True, timeout=WAIT)
        self.click("#vgen-new")
        self.wait_for("document.querySelectorAll('#vgen-provider option').length", 7, timeout=WAIT)  # six providers and Higgsfield
        self.eval("(() => { const s = document.getElementById('vgen-provider'); s.value = 'runway';"
                  " s.dispatchEvent(new Event('change')); const p = document.getElementById('vgen-prompt');"
                  " p.value = 'a red kite over the sea'; p.dispatchEvent(new Event('input')); })(); null")
        self.wait_for("document.getElementById('vgen-model').value", "gen4_turbo")
        self.shot("video-gen")
        self.click("#vgen-queue")
        self.wait_for("!!document.getElementById('video-gen')", False, timeout=WAIT)
        self.wait_for(self.job_status(1000001), "running", timeout=WAIT)
        self.wait_for("document.getElementById('toggle-video-queue').textContent", "Videos (1)", timeout=WAIT)
        self.wait_for(self.job_status(1000001), "done", timeout=WAIT)
        self.shot("video-queue")
        submit = self.fake.requests("/runway/v1/text_to_video")
        self.assertEqual(len(submit), 1)
        self.assertEqual(submit[0]["headers"]["Authorization"], "Bearer rw-window-key")
        self.assertEqual(json.loads(submit[0]["body"])["promptText"], "a red kite over the sea")
        self.click("#video-queue [data-id='1000001'] .vgen-open")
        self.wait_until(lambda: any(t.startswith("runway-") for t in (self.tab_titles() or [])), "the clip in a tab",
                        timeout=WAIT)

        # Started again over a file with a slow fal job still running: the tray follows it.
        self.stop()
        self.assertEqual(self.secrets.store("fal", "fal-window-key").returncode, 0)
        fal_job_file(folder, self.fake)
        self.fake.script({"statuses": {"fal": [{"status": "IN_QUEUE", "queue_position": 1}, {"status": "IN_PROGRESS"},
                                               {"status": "COMPLETED"}]}})
        self.start(env=self.changes)
        self.ensure_open(folder)
        self.wait_for("document.getElementById('toggle-video-queue').textContent", "Videos (1)", timeout=WAIT)
        # The tray may come back open with the workspace's layout; it is opened, not toggled.
        if not self.eval("!!document.getElementById('video-queue')"):
            self.click("#toggle-video-queue")
        self.wait_until(lambda: self.eval(self.job_status(1000040)) in ("running", "done"), "the resumed job listed",
                        timeout=WAIT)
        self.wait_for(self.job_status(1000040), "done", timeout=WAIT)
        polls = self.fake.requests("/falq/requests/slow-1")
        self.assertGreaterEqual(len(polls), 3)
        self.assertTrue(all(p["headers"]["Authorization"] == "Key fal-window-key" for p in polls))
        self.shot("video-queue-resumed")


if __name__ == "__main__":
    unittest.main()
