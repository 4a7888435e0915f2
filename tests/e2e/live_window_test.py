"""The live channel as a person meets it, in a real GTK window (Xvfb) run inside the test's own
user and network namespace (see live_service_test.py): Settings ▸ Devices, the Connect a Phone
dialog, a pairing by curl from the phone's address with the code read off the dialog, the device
in the list with its last address, and its revocation. Screenshots of the section and the dialog
go to CORVANE_SHOTS_DIR."""

import base64
import glob
import json
import re
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import requires  # noqa: E402
from drive_util import CommandFailed  # noqa: E402
from drive_util import EXECUTABLE, SOURCE_DIR  # noqa: E402
from live_service_test import DESKTOP, PHONE, NamespacedDrive, namespace_or_none  # noqa: E402

SHOTS = os.environ.get("CORVANE_SHOTS_DIR", "/tmp/shots")
HEADINGS = ["settings.devices.token", "settings.devices.paired", "settings.devices.unpaired", "settings.devices.refusals",
            "settings.devices.issueTitle", "settings.devices.writableTitle"]


def translations(lang):
    """The interface texts of one language, read from its translation table."""
    with open(os.path.join(SOURCE_DIR, "frontend", "src", "base", "lang", f"{lang}.ts"), encoding="utf-8") as f:
        return {key: json.loads('"' + value + '"') for key, value in
                re.findall(r'^\s*"([\w.]+)":\s*"((?:[^"\\]|\\.)*)",?\s*$', f.read(), flags=re.M)}
WAIT = 90.0


@requires.programs("xvfb-run", "curl", "unshare", "nsenter", "ip")
class LiveWindowTest(unittest.TestCase):
    def setUp(self):
        self.namespace = namespace_or_none()
        if self.namespace is None:
            requires.skip_for_machine(self, "netns")
        self.addCleanup(self.namespace.close)
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-live-window-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = NamespacedDrive(self.root, self.namespace)
        folder = os.path.join(self.root, "fakebin")
        os.makedirs(folder)
        with open(os.path.join(folder, "tailscale"), "w") as f:
            f.write(f'#!/bin/sh\n[ "$1 $2" = "ip -4" ] && echo {DESKTOP}\n')
        os.chmod(os.path.join(folder, "tailscale"), 0o755)
        self.drive.env["PATH"] = folder + os.pathsep + self.drive.env.get("PATH", "")
        self.drive.start(gtk=True)
        self.addCleanup(self.stop)
        self.wait_for("document.getElementById('app') && document.getElementById('app').dataset.ready || null", "true")

    def stop(self):
        if self.drive.running:
            done = self.drive.stop()
            self.assertEqual(done.returncode, 0, done.stderr)

    def eval(self, script):
        return self.drive.shell("eval", {"label": "main", "script": script})

    def wait_for(self, script, expected, timeout=WAIT):
        deadline = time.monotonic() + timeout
        value = None
        while time.monotonic() < deadline:
            try:
                value = self.eval(script)
            except CommandFailed:
                value = None
            if value == expected:
                return value
            time.sleep(0.2)
        self.fail(f"timed out waiting for {script} == {expected!r} (last {value!r})")

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        self.drive.shell("eval", {"label": "main", "async": True, "script":
                         "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"})
        path = os.path.join(SHOTS, f"{name}.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.drive.shell("snapshot", {"label": "main"})))
        return path

    def curl(self, path, headers=(), data=None):
        argv = ["curl", "-sS", "--max-time", "60", "--interface", PHONE, "-o", "-", "-w", "\n%{http_code}",
                f"http://{self.addr}{path}"]
        for header in headers:
            argv += ["-H", header]
        if data is not None:
            argv += ["--data-binary", data]
        done = self.namespace.run(argv, capture_output=True, text=True, timeout=90)
        self.assertEqual(done.returncode, 0, done.stderr)
        body, _, status = done.stdout.rpartition("\n")
        return int(status), body

    def test_a_phone_pairs_from_the_dialog_and_is_revoked_in_the_devices_section(self):
        deadline = time.monotonic() + WAIT
        while not (addr := self.drive.call("live_addr")):
            self.assertLess(time.monotonic(), deadline, "the live service never bound")
            time.sleep(0.2)
        self.addr = addr

        self.drive.shell("choose_menu", {"id": "settings"})
        self.wait_for("!!document.getElementById('settings-dialog')", True)
        self.eval("document.querySelector('.settings-nav [data-section=devices]').click(), true")
        self.wait_for("(document.querySelector('.devices-channel') || {}).textContent || null",
                      f"The live channel is on at {addr}.")
        self.wait_for("(document.querySelector('.devices-list') || {}).textContent || null", "No paired devices.")

        self.eval("document.getElementById('devices-connect').click(), true")
        code = self.wait_for_value("(document.querySelector('.phone-connect-code') || {}).textContent || null")
        self.assertRegex(code, r"^[0-9a-f]{64}$")
        self.assertEqual(self.eval("document.querySelector('.phone-connect-addr').textContent"), addr)
        self.shot("live-phone-connect")

        status, body = self.curl("/live/pair", ["Content-Type: application/json"],
                                 json.dumps({"code": code, "name": "Ana's phone", "platform": "android"}))
        self.assertEqual(status, 200, body)
        token = json.loads(body)["token"]
        self.wait_for("(document.querySelector('.phone-connect-paired') || {}).textContent || null",
                      "Paired: Ana's phone (android)")
        self.assertEqual(self.curl("/live/health", ["Authorization: Bearer " + token])[0], 200)

        # Closing the dialog closes the pairing window: the shown code stops working.
        self.drive.call("live_pair_open")  # a fresh window the dialog no longer shows
        self.eval("document.querySelector('.panel-dialog-host .dock-close[data-panel=PhoneConnectDialog]').click(), true")
        self.wait_for("!!document.getElementById('phone-connect')", False)

        # The settings dialog stayed open beside it; its Devices section heard of the pairing.
        if not self.eval("!!document.getElementById('settings-dialog')"):
            self.drive.shell("choose_menu", {"id": "settings"})
        self.wait_for("!!document.getElementById('settings-dialog')", True)
        self.eval("document.querySelector('.settings-nav [data-section=devices]').click(), true")
        self.wait_for("(document.querySelector('.device .device-name') || {}).textContent || null", "Ana's phone")
        self.wait_for("(document.querySelector('.device .device-seen') || {}).textContent.includes("
                      f"{json.dumps(PHONE)}) || null", True)
        self.shot("live-devices-section")

        # Revoking asks first; the device stays until the person says so.
        self.eval("document.querySelector('.device .devices-revoke').click(), true")
        self.wait_for("(document.querySelector('.modal .modal-title') || {}).textContent || null", "Revoke this device?")
        self.assertEqual(self.curl("/live/health", ["Authorization: Bearer " + token])[0], 200)
        self.shot("live-devices-revoke-question")
        self.eval("document.querySelector('.modal button.danger').click(), true")
        self.wait_for("(document.querySelector('.devices-list') || {}).textContent || null", "No paired devices.")
        self.assertEqual(self.curl("/live/health", ["Authorization: Bearer " + token])[0], 401)
        self.assertEqual(self.curl("/live/pair", ["Content-Type: application/json"], json.dumps({"code": code}))[0], 401)

    def test_the_devices_section_speaks_each_interface_language(self):
        # The dialog is its own lazily loaded piece of the built front-end.
        dist = os.path.join(os.path.dirname(os.path.dirname(EXECUTABLE)), "frontend", "dist", "assets")
        self.assertTrue(glob.glob(os.path.join(dist, "PhoneConnectDialog-*.js")), os.listdir(dist))
        for lang in ("ko", "ja", "zh-CN", "en"):
            texts = translations(lang)
            expected = [texts[key] for key in HEADINGS]
            self.assertEqual(len(set(expected)), len(expected), lang)
            if not self.eval("!!document.getElementById('settings-dialog')"):
                self.drive.shell("choose_menu", {"id": "settings"})
            self.wait_for("!!document.getElementById('settings-dialog')", True)
            self.eval("document.querySelector('.settings-nav [data-section=general]').click(), true")
            self.wait_for("!!document.getElementById('setting-language')", True)
            self.eval("(() => { const s = document.getElementById('setting-language');"
                      f" s.value = {json.dumps(lang)}; s.dispatchEvent(new Event('change')); return true; }})()")
            self.wait_for("document.documentElement.lang", lang)
            self.eval("document.querySelector('.settings-nav [data-section=devices]').click(), true")
            self.wait_for("JSON.stringify([...document.querySelectorAll('#settings-devices h3')].map(h => h.textContent))",
                          json.dumps(expected, ensure_ascii=False, separators=(",", ":")))
            self.wait_for("(document.getElementById('devices-connect') || {}).textContent || null",
                          texts["settings.devices.connect"])
            self.shot(f"live-devices-{lang}")

    def wait_for_value(self, script, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                value = self.eval(script)
            except CommandFailed:
                value = None
            if value:
                return value
            time.sleep(0.2)
        self.fail(f"timed out waiting for {script}")


if __name__ == "__main__":
    unittest.main()
