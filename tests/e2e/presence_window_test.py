#!/usr/bin/env python3
"""Presence in the real GTK window: a person sets "Away after 10 seconds" in Settings ▸ Phone with
a phone folder that holds "ping.request.json"; a session ping is held while the person keeps
moving the pointer (xdotool on the window's display, the only other X client) and is in the
request file soon after they stop; a file dropped into the folder raises its notice; a pad
handoff raises "handoff_seq". The chat panel pings when a tool call waits and when the answer
ends, a save leaves its line in the write journal, and "Send to pad" on a region dragged in the
agent sidebar raises "handoff_seq"; the terminal relays an agent's answer only while its switch
is on. Screenshots of the section and of the
notice go to CORVANE_SHOTS_DIR."""

import hashlib
import json
import os
import re
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from viewer_util import ViewerTestCase, needs_desktop_tools  # noqa: E402
from sidebar_agent_test import SidebarCase  # noqa: E402

NODE = "desk-presence"
ANSWER = "Here is the answer: " + "é" * 400


class Endpoint(BaseHTTPRequestHandler):
    """An OpenAI-compatible endpoint: first a call of corvane_ping that waits for approval, then
    the answer, streamed."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        if not any(m.get("role") == "tool" for m in body.get("messages", [])):
            self.chunk({"tool_calls": [{"index": 0, "id": "call_1", "type": "function",
                                        "function": {"name": "corvane_ping", "arguments": "{}"}}]})
            self.chunk({}, finish="tool_calls")
        else:
            self.chunk({"content": ANSWER})
            self.chunk({}, finish="stop")
        self.event("[DONE]")
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def chunk(self, delta, finish=None):
        self.event(json.dumps({"id": "c", "object": "chat.completion.chunk", "created": 1, "model": "fake",
                               "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}))

    def event(self, data):
        payload = f"data: {data}\n\n".encode()
        self.wfile.write(f"{len(payload):x}\r\n".encode() + payload + b"\r\n")
        self.wfile.flush()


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

    def test_the_chat_panel_pings_when_a_tool_waits_and_when_the_answer_ends(self):
        self.inbox = os.path.join(self.root, "cloud", "Corvane")
        os.makedirs(self.inbox)
        with open(os.path.join(self.inbox, "ping.request.json"), "w") as f:
            f.write("{}")
        server = ThreadingHTTPServer(("127.0.0.1", 0), Endpoint)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        folder = self.workspace("proj", {"notes.md": "# Notes\n"})
        state = os.path.join(self.home, ".corvane")
        os.makedirs(state, exist_ok=True)
        with open(os.path.join(state, "notify-presence.json"), "w") as f:
            f.write('{"enabled":false,"thresholdSecs":90}')  # every ping at once
        self.start(env={"CORVANE_NODE_ID": NODE, "CORVANE_NODE_NAME": None})
        self.choose("settings")
        self.wait_for("!!document.getElementById('settings-dialog')", True)
        self.eval("document.querySelector('.settings-nav [data-section=phone]').click(), true")
        self.drive.shell("dialog_answer", {"paths": [self.inbox]})
        self.wait_for("!!document.getElementById('phone-folder-choose')", True)
        self.eval("document.getElementById('phone-folder-choose').click(), true")
        self.wait_for("document.getElementById('phone-folder-path').textContent", self.inbox)
        self.eval("document.getElementById('phone-folder-on').click(), true")
        self.wait_for("JSON.parse(localStorage.getItem('corvane.settings')).phoneFolderOn", True)
        self.choose("settings")
        self.wait_for("!!document.getElementById('settings-dialog')", False)
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)
        self.eval("window.__corvane_emit('menu-event', 'toggle_chat'); null")
        self.wait_for("(() => { const p = document.getElementById('chat-panel'); return !!p && p.offsetWidth > 0; })()", True)
        for name, value in (("endpoint", "http://127.0.0.1:%d/v1/" % server.server_address[1]), ("model", "fake"), ("apiKey", "k")):
            self.eval(f"(() => {{ const n = document.querySelector('#chat-settings [name={name}]');"
                      f" n.value = {json.dumps(value)}; n.dispatchEvent(new Event('change')); }})(); null")
        self.eval("(() => { const i = document.getElementById('chat-input'); i.value = 'Ping the app?';"
                  " document.getElementById('chat-send').click(); })(); null")
        self.wait_for("!!document.querySelector('#chat-log .chat-tool .chat-allow-once')", True, timeout=60)
        waiting = self.wait_until(self.pings, "the waiting ping", timeout=30)
        self.assertEqual([(p["situation"], p["snippet"], p["workspaceRoot"], p["workspaceName"], p["target"]) for p in waiting],
                         [("input", "wants to run corvane_ping", folder, "proj", "chatpanel")])
        self.eval("document.querySelector('#chat-log .chat-allow-once').click(); null")
        pings = self.wait_until(lambda: len(self.pings()) == 2 and self.pings(), "the answer's ping", timeout=60)
        self.assertEqual((pings[1]["situation"], pings[1]["snippet"]), ("done", ANSWER[:280]))

        # A save leaves one journal line with the digests and lengths before and after.
        notes = os.path.join(folder, "notes.md")
        self.click_row(notes)
        self.wait_until(lambda: "notes.md" in self.tab_titles(), "its tab")
        self.choose("view_source")
        self.wait_until(lambda: (self.editor_text() or "").startswith("# Notes"), "the file's text")
        self.type_into_editor("more")
        self.choose("save")
        journal = os.path.join(self.home, ".corvane", "write-journal.jsonl")

        def journal_text():
            if not os.path.exists(journal):
                return None
            with open(journal, encoding="utf-8") as f:
                return f.read()

        line = self.wait_until(journal_text, "the journal line")
        with open(notes, encoding="utf-8") as f:
            after = f.read()
        record = json.loads(line.splitlines()[-1])
        short = lambda text: hashlib.sha256(text.encode()).hexdigest()[:16]  # noqa: E731
        self.assertEqual(list(record), ["at", "path", "trigger", "beforeHash", "beforeLen", "afterHash", "afterLen"])
        self.assertRegex(record["at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual((record["path"], record["trigger"], record["beforeHash"], record["beforeLen"], record["afterHash"], record["afterLen"]),
                         (notes, "save", short("# Notes\n"), 8, short(after), len(after)))

    def test_the_page_fills_the_results_request_with_the_workspaces_recordings(self):
        self.inbox = os.path.join(self.root, "cloud", "Corvane")
        os.makedirs(self.inbox)
        results = os.path.join(self.inbox, "results.request.json")
        with open(results, "w") as f:
            f.write("{}")
        memo = "docs/.corvane-voice/2025-03-02_10-30_plan.m4a"
        folder = self.workspace("proj", {
            "docs/plan.md": "# Plan\n",
            memo: "not really audio",
            "docs/.corvane-voice/2025-03-02_10-30_plan.summary.md":
                "We planned the launch.\n\n## Action items\n- [ ] Send the deck\n- [x] Book the room\n",
        })
        self.start(env={"CORVANE_NODE_ID": NODE, "CORVANE_NODE_NAME": None})
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)
        self.choose("settings")
        self.wait_for("!!document.getElementById('settings-dialog')", True)
        self.eval("document.querySelector('.settings-nav [data-section=phone]').click(), true")
        self.drive.shell("dialog_answer", {"paths": [self.inbox]})
        self.wait_for("!!document.getElementById('phone-folder-choose')", True)
        self.eval("document.getElementById('phone-folder-choose').click(), true")
        self.wait_for("document.getElementById('phone-folder-path').textContent", self.inbox)
        self.eval("document.getElementById('phone-folder-on').click(), true")
        self.wait_for("JSON.parse(localStorage.getItem('corvane.settings')).phoneFolderOn", True)
        self.choose("settings")

        def published():
            with open(results, encoding="utf-8") as f:
                text = f.read()
            content = json.loads(text) if text.strip() else {}
            return content if content.get("recordings") else None

        # The first round comes a minute after the folder is turned on.
        content = self.wait_until(published, "the recordings in results.request.json", timeout=180)
        self.assertEqual((content["kind"], content["v"]), ("corvane-results", 1))
        [entry] = content["recordings"]
        self.assertEqual({k: entry[k] for k in ("workspace", "workspaceName", "path", "title", "summary", "actionItems", "status")},
                         {"workspace": folder, "workspaceName": "proj", "path": os.path.join(folder, memo), "title": "plan",
                          "summary": "We planned the launch.\n\n## Action items\n- [ ] Send the deck\n- [x] Book the room",
                          "actionItems": ["Send the deck", "Book the room"], "status": "raw"})
        self.assertGreater(entry["date"], 0)
        self.assertIsNone(entry["durationSec"])

    def test_the_terminal_relays_an_agents_answer_only_while_the_switch_is_on(self):
        self.inbox = os.path.join(self.root, "cloud", "Corvane")
        os.makedirs(self.inbox)
        with open(os.path.join(self.inbox, "ping.request.json"), "w") as f:
            f.write("{}")
        folder = self.workspace("proj", {"notes.md": "# Notes\n"})
        state = os.path.join(self.home, ".corvane")
        os.makedirs(state, exist_ok=True)
        with open(os.path.join(state, "notify-presence.json"), "w") as f:
            f.write('{"enabled":false,"thresholdSecs":90}')
        self.start(env={"CORVANE_NODE_ID": NODE, "CORVANE_NODE_NAME": None})
        self.choose("settings")
        self.wait_for("!!document.getElementById('settings-dialog')", True)
        self.eval("document.querySelector('.settings-nav [data-section=phone]').click(), true")
        self.drive.shell("dialog_answer", {"paths": [self.inbox]})
        self.wait_for("!!document.getElementById('phone-folder-choose')", True)
        self.eval("document.getElementById('phone-folder-choose').click(), true")
        self.wait_for("document.getElementById('phone-folder-path').textContent", self.inbox)
        self.eval("document.getElementById('phone-folder-on').click(), true")
        self.choose("settings")
        self.wait_for("!!document.getElementById('settings-dialog')", False)
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)
        self.eval("window.__corvane_emit('menu-event', 'toggle_terminal'); null")
        session = self.wait_until(lambda: self.eval(
            "(() => { const t = document.querySelector('#terminal-panel .terminal-tab[data-session]:not([data-session=\"\"])');"
            " return t ? Number(t.dataset.session) : null; })()"), "a terminal session")

        done = "window.__corvane_emit('corvane:cli-done', {sessionId: %d, text: %s}); null"
        self.eval(done % (session, json.dumps("Off: not relayed.")))
        time.sleep(1)
        self.assertEqual(self.pings(), [], "the relay is off by default")

        self.choose("settings")
        self.wait_for("!!document.getElementById('settings-dialog')", True)
        self.eval("document.querySelector('.settings-nav [data-section=phone]').click(), true")
        self.wait_for("!!document.getElementById('phone-relay')", True)
        self.eval("document.getElementById('phone-relay').click(), true")
        self.wait_for("JSON.parse(localStorage.getItem('corvane.settings')).phoneRelay", True)
        self.choose("settings")
        self.wait_for("!!document.getElementById('settings-dialog')", False)
        self.eval(done % (session, json.dumps("I changed two files. Should I run the tests?")))
        pings = self.wait_until(self.pings, "the relayed ping")
        self.assertEqual([(p["situation"], p["target"], p["sessionId"], p["workspaceRoot"], p["snippet"]) for p in pings],
                         [("input", "terminal", session, "", "I changed two files. Should I run the tests?")])


@needs_desktop_tools
class PadFromSidebar(SidebarCase):
    def test_send_to_pad_on_a_captured_region_raises_the_handoff_number(self):
        self.open_workspace_with({"page.md": "# A page\n\n" + "Some words to capture. " * 40 + "\n"}, "page.md")
        self.open_sidebar()
        panes = self.eval("(() => { const r = document.querySelector('.panes').getBoundingClientRect();"
                          " return [r.left, r.top]; })()")
        left, top = int(panes[0] + 40), int(panes[1] + 30)
        self.eval("document.getElementById('agent-capture-region').click(); null")
        self.wait_for("!!document.querySelector('.agent-region-layer')", True)
        ox, oy = self.page_to_screen()
        self.xdotool("mousemove", str(left + ox), str(top + oy))
        self.xdotool("mousedown", "1")
        for step in range(1, 6):
            self.xdotool("mousemove", str(left + ox + 30 * step), str(top + oy + 18 * step))
        self.xdotool("mouseup", "1")
        self.wait_for("document.querySelectorAll('#agent-regions .agent-region').length", 1)
        self.assertEqual(self.drive.call("active_doc_get")["handoff_seq"], 0)
        self.watch_notices()
        self.eval("document.querySelector('#agent-regions .agent-region-pad').click(); null")
        self.wait_until(lambda: "Sent to the pad (number 1)" in self.seen_notices(), "the pad notice")
        self.assertEqual(self.drive.call("active_doc_get")["handoff_seq"], 1)


if __name__ == "__main__":
    unittest.main()
