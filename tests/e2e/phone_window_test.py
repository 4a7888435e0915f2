#!/usr/bin/env python3
"""Phone jobs in the real GTK window: a person turns the phone folder on in Settings ▸ Phone and
picks a folder; a job file that the test writes as a phone would is announced and processed to
"done" by the page; a chat-panel reply for the open workspace waits in the chat panel until
"Allow once"; turning the folder off stops the watcher, so a new job stays pending. Screenshots of
the section and of the chat panel go to CORVANE_SHOTS_DIR."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from dispatch_util import KIT  # noqa: E402
from viewer_util import ViewerTestCase, needs_desktop_tools  # noqa: E402

NODE = "desk-gui"


def js(value):
    return json.dumps(value)


@needs_desktop_tools
class PhoneWindow(ViewerTestCase):
    def write_job(self, stem, **members):
        job = {"hub": NODE, "kind": "corvane-job", "status": "pending", "stem": stem, "v": 1, "requester": "phone"}
        job.update(members)
        with open(os.path.join(self.inbox, f".{stem}.job.json"), "w", encoding="utf-8") as f:
            json.dump(job, f)

    def job(self, stem):
        with open(os.path.join(self.inbox, f".{stem}.job.json"), encoding="utf-8") as f:
            return json.load(f)

    def wait_job(self, stem, status, timeout=90.0):
        return self.wait_until(lambda: self.job(stem).get("status") == status and self.job(stem),
                               f"job {stem} {status}", timeout=timeout)

    def open_phone_settings(self):
        if not self.eval("!!document.getElementById('settings-dialog')"):
            self.choose("settings")
        self.wait_for("!!document.getElementById('settings-dialog')", True)
        self.eval("document.querySelector('.settings-nav [data-section=phone]').click(), true")
        self.wait_for("document.querySelector('.settings-page').dataset.section", "phone")
        self.wait_for("document.getElementById('phone-device-id').textContent", NODE)

    def close_settings(self):
        self.choose("settings")
        self.wait_for("!!document.getElementById('settings-dialog')", False)

    def test_the_phone_folder_from_settings_to_chat(self):
        self.inbox = os.path.join(self.root, "cloud", "Corvane")
        os.makedirs(self.inbox)
        folder = self.workspace("ws", {"notes.md": "# Notes\n"})
        self.start(env={"CORVANE_NODE_ID": NODE, "CORVANE_NODE_NAME": None,
                        "PATH": KIT + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                        "FAKE_AGENT_LOG": os.path.join(self.root, "agents.log"), "CORVANE_KEYSTORE": "memory"})
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)

        self.open_phone_settings()
        self.assertEqual(self.eval("document.getElementById('phone-platform').textContent"), "linux")
        self.drive.shell("dialog_answer", {"paths": [self.inbox]})
        self.eval("document.getElementById('phone-folder-choose').click(), true")
        self.wait_for("document.getElementById('phone-folder-path').textContent", self.inbox)
        self.eval("document.getElementById('phone-folder-on').click(), true")
        self.wait_for("JSON.parse(localStorage.getItem('corvane.settings')).phoneFolderOn", True)
        self.snapshot("phone-settings")

        # A phone's command for this desktop: announced within a polling interval, processed.
        self.write_job("cmd1", op="command", command="What is in this folder?", workspaceRoot=folder)
        job = self.wait_job("cmd1", "done")
        self.assertTrue(job["commandResult"])
        # A job for another desktop is left alone.
        self.write_job("other", op="command", command="x", workspaceRoot=folder, hub="someone-else")

        # A reply for the chat of this workspace waits there until the person allows it.
        self.close_settings()
        self.eval("window.__corvane_emit('menu-event', 'toggle_chat'); null")
        self.wait_for("(() => { const p = document.getElementById('chat-panel'); return !!p && p.offsetWidth > 0; })()",
                      True)
        self.write_job("reply1", op="chatpanel_reply", workspaceRoot=folder, text="  Hello from the <b>phone</b>  ")
        self.assertEqual(self.wait_job("reply1", "done")["commandResult"], "delivered to session")
        self.wait_for("[...document.querySelectorAll('#chat-pending .chat-pending-item')].map(li => li.lastChild.textContent)",
                      ["Hello from the <b>phone</b>"])
        self.snapshot("phone-chat-pending")
        self.eval("document.querySelector('#chat-pending .chat-inject-once').click(); null")
        self.wait_until(lambda: self.eval("[...document.querySelectorAll('#chat-log .chat-message.incoming .chat-text')]"
                                          ".map(m => m.textContent)") == ["Hello from the <b>phone</b>"],
                        "the reply in the chat log")
        self.assertEqual(self.eval("document.querySelectorAll('#chat-log b').length"), 0)
        self.snapshot("phone-chat")
        self.assertEqual(self.job("other")["status"], "pending")

        # Off: the watcher stops and a new job stays pending.
        self.open_phone_settings()
        self.eval("document.getElementById('phone-folder-on').click(), true")
        self.wait_for("JSON.parse(localStorage.getItem('corvane.settings')).phoneFolderOn", False)
        self.write_job("late", op="command", command="x", workspaceRoot=folder)
        time.sleep(10)  # two and a half polling intervals: nothing may look at the folder any more
        self.assertEqual(self.job("late")["status"], "pending")


if __name__ == "__main__":
    unittest.main()
