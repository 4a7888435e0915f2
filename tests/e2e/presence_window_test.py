#!/usr/bin/env python3
"""Presence in the real GTK window: a person sets "Away after 10 seconds" in Settings ▸ Phone with
a phone folder that holds "ping.request.json"; a session ping is held while the person keeps
moving the pointer (xdotool on the window's display, the only other X client) and is in the
request file soon after they stop; a file dropped into the folder raises its notice; a pad
handoff raises "handoff_seq". Screenshots of the section and of the notice go to
CORVANE_SHOTS_DIR."""

import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from viewer_util import ViewerTestCase, needs_desktop_tools  # noqa: E402

NODE = "desk-presence"


@needs_desktop_tools
class PresenceWindow(ViewerTestCase):
    def pings(self):
        self.drive.call("phone_ping_publish", {"inboxPath": self.inbox})
        with open(os.path.join(self.inbox, "ping.request.json"), encoding="utf-8") as f:
            text = f.read()
        return json.loads(text).get("pings", []) if text.strip() else []

    def test_presence_rule_held_ping_share_notice_and_pad(self):
        self.inbox = os.path.join(self.root, "cloud", "Corvane")
        os.makedirs(self.inbox)
        with open(os.path.join(self.inbox, "ping.request.json"), "w") as f:
            f.write("{}")
        self.start(env={"CORVANE_NODE_ID": NODE, "CORVANE_NODE_NAME": None,
                        "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/corvane-no-system-bus"})

        self.choose("settings")
        self.wait_for("!!document.getElementById('settings-dialog')", True)
        self.eval("document.querySelector('.settings-nav [data-section=phone]').click(), true")
        self.wait_for("document.getElementById('phone-presence-hold').disabled", False)
        self.assertEqual(self.eval("document.getElementById('phone-presence-away').value"), "90")
        self.drive.shell("dialog_answer", {"paths": [self.inbox]})
        self.eval("document.getElementById('phone-folder-choose').click(), true")
        self.wait_for("document.getElementById('phone-folder-path').textContent", self.inbox)
        self.eval("document.getElementById('phone-folder-on').click(), true")
        for typed, shown in (("5", "10"), ("10", "10")):
            self.eval("(() => { const a = document.getElementById('phone-presence-away'); a.value = %s;"
                      " a.dispatchEvent(new Event('change')); return true; })()" % json.dumps(typed))
            self.wait_for("document.getElementById('phone-presence-away').value", shown)
        self.assertEqual(self.drive.call("get_presence_notify"), {"enabled": True, "thresholdSecs": 10})
        self.eval("document.getElementById('phone-relay').click(), true")
        self.wait_for("JSON.parse(localStorage.getItem('corvane.settings')).phoneRelay", True)
        self.snapshot("presence-settings")
        self.choose("settings")
        self.wait_for("!!document.getElementById('settings-dialog')", False)

        # Held while the person keeps moving the pointer.
        self.xdotool("mousemove", "40", "40")
        self.drive.call("phone_session_ping", {"situation": "done", "workspaceRoot": "/w", "workspaceName": "w",
                                               "snippet": "the answer"})
        made = time.monotonic()
        x = 40
        while time.monotonic() - made < 20:
            x = 80 if x == 40 else 40
            self.xdotool("mousemove", str(x), "60")
            self.assertEqual(self.pings(), [], "held while the person is at the desktop")
            time.sleep(2)
        # Released once they stop.
        pings = self.wait_until(self.pings, "the held ping in ping.request.json", timeout=90)
        self.assertEqual([p["snippet"] for p in pings], ["the answer"])
        self.assertGreater(pings[0]["ts"], int(re.match(r"ping-(\d+)-", pings[0]["id"]).group(1)))

        # A file from the phone is named in a notice, as text.
        self.watch_notices()
        with open(os.path.join(self.inbox, "agenda <b>.pdf"), "w") as f:
            f.write("%PDF-1.4\n")
        self.wait_until(lambda: "From your phone: agenda <b>.pdf" in self.seen_notices(), "the share notice", timeout=45)
        self.assertEqual(self.eval("document.querySelectorAll('.notice-text b').length"), 0)
        self.snapshot("share-notice")

        self.assertEqual(self.drive.call("active_doc_get")["handoff_seq"], 0)
        self.assertEqual(self.drive.call("pad_handoff_set", {"png": "iVBORw0KGgo=", "source": "notes"}), 1)
        self.assertEqual(self.drive.call("active_doc_get")["handoff_seq"], 1)


if __name__ == "__main__":
    unittest.main()
