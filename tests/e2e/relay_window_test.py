"""The settings dialog's Sync section and the relay part of Backups in a real GTK window (Xvfb,
openbox), against the fake relay and the fake mail service on loopback, as a new user meets
them: a recovery phrase made and four of its words confirmed, the phrase saved to a file,
printed and mailed, a backup pushed with the upload bar coming and going, and a second workspace
adopting the first one's id, pulling its snapshots and sending its state files. Screenshots go
to CORVANE_SHOTS_DIR."""

import json
import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from frame_settings_test import FrameTestCase  # noqa: E402
from relay_util import TOKEN, FakeServer  # noqa: E402


def js(value):
    return json.dumps(value)


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8") as f:
        return f.read()


class RelayWindow(FrameTestCase):
    def git_workspace(self, name):
        ws = self.workspace(name, {"doc.md": "first\n"})
        for args in (["init", "-q"], ["config", "user.name", "Test Person"], ["config", "user.email", "person@example.org"],
                     ["add", "."], ["commit", "-q", "-m", "start"]):
            subprocess.run(["git", *args], cwd=ws, check=True, capture_output=True)
        return ws

    def fill(self, selector, value):
        self.assertTrue(self.eval(f"(() => {{ const n = document.querySelector({js(selector)}); if (!n) return false;"
                                  f" n.value = {js(value)}; n.dispatchEvent(new Event('input')); return true; }})()"), selector)

    def click(self, selector):
        self.wait_for(f"!!document.querySelector({js(selector)})", True)
        self.eval(f"document.querySelector({js(selector)}).click(), true")

    def text(self, selector):
        return self.eval(f"document.querySelector({js(selector)})?.textContent ?? null")

    def test_phrase_push_and_pull_in_the_window(self):
        relay = FakeServer("fake_relay_server.py", os.path.join(self.root, "relay"), TOKEN)
        self.addCleanup(relay.stop)
        mail = FakeServer("fake_mail_server.py", os.path.join(self.root, "mail"))
        self.addCleanup(mail.stop)
        # A stand-in for xdg-open that records the page it was asked to show.
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir)
        opened = os.path.join(self.root, "opened.txt")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{opened}'\n")
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        self.start(env={"CORVANE_RELAY_BASE": relay.base, "CORVANE_MAIL_BASE": mail.base, "GIT_CONFIG_NOSYSTEM": "1",
                        "PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")})
        first = self.git_workspace("first")
        self.drive.call("git_backup_enable", {"cwd": first})
        for i in (1, 2):
            with open(os.path.join(first, "doc.md"), "w") as f:
                f.write(f"change {i}\n")
            self.drive.call("git_backup_snapshot", {"cwd": first, "label": f"snap {i}"})
        self.open_folder_from_menu(first)
        self.wait_workspace_open(first)

        # A new phrase, shown once, four words asked back.
        self.open_settings("sync")
        self.wait_for("document.getElementById('sync-status')?.textContent", "This device has no sync key yet.")
        self.shot("sync-no-key")
        self.click("#sync-create")
        self.wait_for("document.querySelectorAll('.sync-word').length", 12)
        words = self.eval("[...document.querySelectorAll('.sync-word')].map(w => w.textContent)")
        asked = self.eval("[...document.querySelectorAll('.sync-confirm')].map(l => Number(/\\d+/.exec(l.textContent)[0]) - 1)")
        self.assertEqual(len(asked), 4)
        self.shot("sync-phrase")
        self.fill("#sync-confirm-0", "not-the-word")
        for i, position in enumerate(asked[1:], start=1):
            self.fill(f"#sync-confirm-{i}", words[position])
        self.click("#sync-check")
        self.wait_for("document.getElementById('sync-message')?.textContent", "Those words don't match — look at the phrase again.")
        self.assertIsNone(self.eval("document.getElementById('sync-save')"))
        self.fill("#sync-confirm-0", words[asked[0]])
        self.click("#sync-check")
        self.wait_for("!!document.getElementById('sync-save')", True)
        self.shot("sync-keep")

        saved = os.path.join(self.home, "my-phrase.txt")
        self.drive.shell("dialog_answer", {"paths": [saved]})
        self.click("#sync-save")
        self.wait_until(lambda: os.path.exists(saved), "the phrase file")
        self.wait_for("document.getElementById('sync-message')?.textContent", f"Saved to {saved}")
        self.assertEqual(stat.S_IMODE(os.stat(saved).st_mode), 0o600)
        with open(saved, encoding="utf-8") as f:
            self.assertTrue(f.read().endswith("\n\n" + " ".join(words) + "\n"))
        # The printable page opens in the default viewer; the mail goes to the maker's service.
        self.click("#sync-print")
        page = self.wait_until(lambda: read_text(opened).strip(), "the print page opened")
        self.assertEqual(os.path.basename(page), "Corvane-recovery-phrase.html")
        self.assertEqual(stat.S_IMODE(os.stat(page).st_mode), 0o600)
        self.assertIn("<li>12. " + words[11] + "</li>", read_text(page))
        self.fill("#sync-token", TOKEN)
        self.fill("#sync-mail-address", "me@example.org")
        self.click("#sync-mail")
        self.wait_for("document.getElementById('sync-message')?.textContent", "The phrase was mailed to me@example.org.")
        sent = [r for r in mail.requests() if r["path"] == "/recovery/send"]
        self.assertEqual(json.loads(sent[-1]["body"]), {"email": "me@example.org", "phrase": " ".join(words), "token": TOKEN})
        self.click("#sync-done")
        self.wait_for("document.querySelectorAll('.sync-word').length", 0)
        self.assertNotIn(" ".join(words), self.eval("document.body.innerText"))
        self.wait_for("document.getElementById('sync-status')?.textContent", "This device has a sync key.")

        # Push: the bar shows and goes, the answer names the version.
        self.open_settings("backups")
        self.wait_for("!!document.getElementById('relay-push')", True)
        self.eval("window.__sawBar = false; new MutationObserver(() => { if (document.getElementById('relay-progress'))"
                  " window.__sawBar = true; }).observe(document.body, { childList: true, subtree: true }); true")
        self.click("#relay-push")
        message = self.wait_until(lambda: (self.text("#relay-message") or "").startswith("Pushed version") and self.text("#relay-message"),
                                  "the push answer", timeout=90)
        self.assertRegex(message, r"^Pushed version 1 \(\d+\.\d MB\)$")
        self.wait_for("window.__sawBar", True)
        self.wait_for("document.getElementById('relay-progress') === null", True)
        self.wait_for("document.querySelectorAll('.relay-version').length", 1)
        self.shot("backups-pushed")
        with open(os.path.join(first, ".corvane", "relay-id")) as f:
            ws_id = f.read()

        # A second workspace adopts the id and pulls the chain, which the snapshot list then shows.
        second = self.git_workspace("second")
        self.choose("close_workspace")
        self.wait_for("document.querySelector('.start-host').hidden", False)
        self.open_folder_from_menu(second)
        self.wait_workspace_open(second)
        self.open_settings("sync")
        self.click("#sync-ws-refresh")
        self.wait_for(f"!!document.querySelector('.sync-ws[data-id={js(ws_id)}] .sync-use')", True)
        self.shot("sync-workspaces")
        self.click(f".sync-ws[data-id={js(ws_id)}] .sync-use")
        self.wait_for("document.getElementById('sync-message')?.textContent", f"This workspace now uses {ws_id}.")
        self.open_settings("backups")
        self.click(".relay-version .relay-pull")
        self.wait_for("document.getElementById('relay-message')?.textContent", "Pulled: 3 snapshots", timeout=90)
        self.wait_for("document.querySelectorAll('.backup-item').length", 3)
        self.shot("backups-pulled")

        # The workspace state files go up too; the first pass finds nothing on the relay.
        os.makedirs(os.path.join(second, ".corvane"), exist_ok=True)
        with open(os.path.join(second, ".corvane", "notes.json"), "w") as f:
            f.write("{}")
        self.click("#relay-sidecar")
        self.wait_for("document.getElementById('relay-message')?.textContent", "Workspace state in step: 0 files updated",
                      timeout=90)
        self.assertTrue(os.path.exists(os.path.join(relay.dir, "store", ws_id, "sidecar", "1.bin")))
        self.assertEqual(subprocess.run(["git", "rev-parse", "refs/corvane/backup"], cwd=second, capture_output=True, text=True).stdout,
                         subprocess.run(["git", "rev-parse", "refs/corvane/backup"], cwd=first, capture_output=True, text=True).stdout)


if __name__ == "__main__":
    unittest.main()
