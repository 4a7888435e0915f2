"""A paired device acting on this desktop, as the person sees it in a real GTK window (Xvfb) run in
the test's own user and network namespace (see live_service_test.py): requests come with curl from
the phone's address to "/live/control" with the owner token. The device asks to write into the
served git workspace and the person allows it on the card; it writes the open Markdown file and
the tab shows the new text; it scrolls the open PDF, draws on its first page, replaces that
drawing by a mark of its own and opens the settings. Screenshots go to CORVANE_SHOTS_DIR for a person to look at.

The scrolling, ink, mark and settings requests go through the control op "invoke". Where this build's
control route does not run "invoke" yet, the test says so and hands the page the very events the
op sends, so the window's side is still checked."""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import requires  # noqa: E402
from docs_fixtures import long_pdf  # noqa: E402
from drive_util import CommandFailed  # noqa: E402
from live_service_test import DESKTOP, PHONE, NamespacedDrive, namespace_or_none  # noqa: E402

SHOTS = os.environ.get("CORVANE_SHOTS_DIR", "/tmp/shots")
WAIT = 90.0
NOTES = "# Chapter one\n\nThe draft as the desk left it.\n"
FROM_TABLET = "# Chapter one\n\nRewritten on the tablet.\n"
SECOND = "# Chapter one\n\nRewritten twice.\n"

PREVIEW_TEXT = ("(() => { const f = document.querySelector('.pane:not([hidden]) .cv-preview-frame');"
                " return f && f.contentDocument && f.contentDocument.body ? f.contentDocument.body.textContent : null; })()")
PDF_SCROLL = ("(() => { const s = document.querySelector('.pane:not([hidden]) .cv-view[data-kind=pdf] .cv-pdf-scroll');"
              " if (!s) return null; const room = s.scrollHeight - s.clientHeight;"
              " return room > 0 ? Math.round(100 * s.scrollTop / room) : null; })()")
PAGE_ONE_INK = ("(() => { const p = document.querySelector('.pane:not([hidden]) .cv-view[data-kind=pdf]"
                " .page[data-page-number=\"1\"]'); if (!p) return null;"
                " return [...p.querySelectorAll(':scope > svg.cv-ink-layer polyline')].map(l => l.getAttribute('stroke')); })()")


def sha256(text):
    return hashlib.sha256(text.encode()).hexdigest()


@requires.programs("xvfb-run", "curl", "unshare", "nsenter", "ip", "git")
class PairedDeviceInTheWindow(unittest.TestCase):
    def setUp(self):
        self.namespace = namespace_or_none()
        if self.namespace is None:
            requires.skip_for_machine(self, "netns")
        self.addCleanup(self.namespace.close)
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-live-reactions-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = NamespacedDrive(self.root, self.namespace)
        home = self.drive.env["HOME"]
        folder = os.path.join(self.root, "fakebin")
        os.makedirs(folder)
        with open(os.path.join(folder, "tailscale"), "w") as f:
            f.write(f'#!/bin/sh\n[ "$1 $2" = "ip -4" ] && echo {DESKTOP}\n')
        os.chmod(os.path.join(folder, "tailscale"), 0o755)
        self.drive.env["PATH"] = folder + os.pathsep + self.drive.env.get("PATH", "")

        # A served git workspace: the one the window reopens, so it is in the recent list.
        self.ws = os.path.realpath(os.path.join(home, "Thesis"))
        os.makedirs(self.ws)
        self.notes = os.path.join(self.ws, "notes.md")
        self.pdf = os.path.join(self.ws, "paper.pdf")
        with open(self.notes, "w") as f:
            f.write(NOTES)
        for path in (self.pdf, os.path.join(self.ws, "other.pdf")):
            with open(path, "wb") as f:
                f.write(long_pdf(6))
        git = ["git", "-C", self.ws, "-c", "user.name=t", "-c", "user.email=t@example.invalid"]
        subprocess.run(["git", "init", "-q", self.ws], check=True)
        subprocess.run(git + ["add", "."], check=True)
        subprocess.run(git + ["commit", "-qm", "start"], check=True)
        # A second served workspace, for a second window.
        self.other = os.path.realpath(os.path.join(home, "Letters"))
        os.makedirs(self.other)
        with open(os.path.join(self.other, "draft.md"), "w") as f:
            f.write("Dear desk,\n")
        os.makedirs(os.path.join(home, ".corvane"), exist_ok=True)
        with open(os.path.join(home, ".corvane", "recent.json"), "w") as f:
            json.dump([{"name": "Thesis", "path": self.ws, "lastAccessedAt": "2026-01-02T00:00:00Z"},
                       {"name": "Letters", "path": self.other, "lastAccessedAt": "2026-01-01T00:00:00Z"}], f)

        self.drive.start(gtk=True)
        self.addCleanup(self.stop)
        self.wait_for("document.getElementById('app') && document.getElementById('app').dataset.ready || null", "true")
        deadline = time.monotonic() + WAIT
        while not (addr := self.drive.call("live_addr")):
            self.assertLess(time.monotonic(), deadline, "the live service never bound")
            time.sleep(0.2)
        self.addr = addr
        with open(os.path.join(home, ".corvane", "live.token"), encoding="utf-8") as f:
            self.token = f.read().strip()

    def stop(self):
        if self.drive.running:
            done = self.drive.stop()
            self.assertEqual(done.returncode, 0, done.stderr)

    # --- the page -----------------------------------------------------------------------------

    def eval(self, script, label="main"):
        return self.drive.shell("eval", {"label": label, "script": script})

    def wait_for(self, script, expected, timeout=WAIT, label="main"):
        deadline = time.monotonic() + timeout
        value = None
        while time.monotonic() < deadline:
            try:
                value = self.eval(script, label)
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
        with open(os.path.join(SHOTS, f"{name}.png"), "wb") as f:
            f.write(base64.b64decode(self.drive.shell("snapshot", {"label": "main"})))

    def open_tab(self, path):
        self.wait_for("(() => { const r = [...document.querySelectorAll('.tree-row[data-path]')]"
                      f".find(r => r.dataset.path === {json.dumps(path)}); if (!r) return false;"
                      " r.querySelector('.tree-name').click(); return true; })()", True)
        self.wait_for(f"(document.querySelector('.tab.active') || {{}}).title || null", path)

    def watch_notices(self, label="main"):
        self.eval("window.__seenNotices = []; new MutationObserver(() => { for (const n of document.querySelectorAll('.notice-text'))"
                  " if (!window.__seenNotices.includes(n.textContent)) window.__seenNotices.push(n.textContent); })"
                  ".observe(document.body, { childList: true, subtree: true, characterData: true }); null", label)

    # --- the device ---------------------------------------------------------------------------

    def control(self, cmd, args):
        argv = ["curl", "-sS", "--max-time", "60", "--interface", PHONE, "-o", "-", "-w", "\n%{http_code}",
                "-H", "Authorization: Bearer " + self.token, "-H", "Content-Type: application/json",
                "--data-binary", json.dumps({"cmd": cmd, "args": args}), f"http://{self.addr}/live/control"]
        done = self.namespace.run(argv, capture_output=True, text=True, timeout=90)
        self.assertEqual(done.returncode, 0, done.stderr)
        body, _, status = done.stdout.rpartition("\n")
        return int(status), json.loads(body)

    def push(self, name, args):
        """The device calls the desktop command `name` through "invoke"."""
        self.assertEqual(self.control("invoke", {"name": name, "args": args}), (200, {"ok": True, "result": True}))

    # --- the scenario -------------------------------------------------------------------------

    def test_a_paired_device_asks_writes_scrolls_draws_and_opens_the_settings(self):
        self.wait_for("document.querySelector('.sidebar-title').title", self.ws)
        self.open_tab(self.notes)
        self.wait_for(f"({PREVIEW_TEXT} || '').includes('as the desk left it')", True)
        self.open_tab(self.pdf)
        self.wait_for("(document.querySelector('.pane:not([hidden]) .cv-view[data-kind=pdf]') || {dataset: {}}).dataset.pages || null", "6")

        # Writes are off: the device is refused, asks, and the person allows it on the card.
        self.assertEqual(self.drive.call("live_writable_get", {"wsPath": self.ws}), False)
        status, body = self.control("fs_write", {"path": self.notes, "contents_b64": base64.b64encode(b"x").decode()})
        self.assertEqual((status, body["ok"]), (422, False))
        self.assertEqual(self.control("write_permission_ask", {"path": self.notes}), (200, {"ok": True, "result": {"asked": True}}))
        self.wait_for("[...document.querySelectorAll('.notice')].map(n => [n.querySelector('.notice-text').textContent,"
                      " (n.querySelector('.notice-action') || {}).textContent]).filter(n => n[1])",
                      [["A paired device asks to write into Thesis.", "Allow"]])
        self.shot("live-write-request")
        self.eval("[...document.querySelectorAll('.notice')].find(n => n.querySelector('.notice-action')).querySelector('.notice-action').click(), true")
        deadline = time.monotonic() + WAIT
        while not self.drive.call("live_writable_get", {"wsPath": self.ws}):
            self.assertLess(time.monotonic(), deadline, "Allow never switched the workspace's writes on")
            time.sleep(0.2)
        self.wait_for("[...document.querySelectorAll('.notice-text')].map(n => n.textContent).includes("
                      "'A paired device may now write into Thesis.')", True)
        self.assertEqual(self.control("write_permission_ask", {"path": self.notes}), (200, {"ok": True, "result": {"already": True}}))

        # The device writes the open, unmodified Markdown file: a notice names it and the tab
        # shows the new text once it is on disk.
        self.open_tab(self.notes)
        self.watch_notices()
        status, body = self.control("fs_write", {"path": self.notes, "base_sha": sha256(NOTES),
                                                 "contents_b64": base64.b64encode(FROM_TABLET.encode()).decode()})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["result"], {"ok": True, "size": len(FROM_TABLET.encode()), "sha": sha256(FROM_TABLET)})
        self.wait_for("window.__seenNotices.includes('A paired device wrote notes.md')", True)
        self.wait_for(f"({PREVIEW_TEXT} || '').includes('Rewritten on the tablet.')", True)
        self.assertEqual(self.eval("(document.querySelector('.tab.active .tab-modified') || {}).textContent"), "")
        self.shot("live-wrote-markdown")

        # With unsaved edits in the tab, a second write keeps them and the tab offers the choice.
        self.eval("document.querySelector('.mode-button[data-mode=source]').click(), true")
        typed = ("(() => { const c = document.querySelector('.pane:not([hidden]) .cm-content'); if (!c) return false;"
                 " c.focus(); const s = getSelection(); s.selectAllChildren(c); s.collapseToEnd();"
                 " return document.execCommand('insertText', false, 'Mine, unsaved.'); })()")
        self.wait_for(typed, True)
        self.wait_for("(document.querySelector('.tab.active .tab-modified') || {}).textContent", "•")
        status, body = self.control("fs_write", {"path": self.notes, "base_sha": sha256(FROM_TABLET),
                                                 "contents_b64": base64.b64encode(SECOND.encode()).decode()})
        self.assertEqual((status, body["result"]["ok"]), (200, True), body)
        self.wait_for("(() => { const b = document.querySelector('.changed-bar'); return b && !b.hidden ?"
                      " b.querySelector('.changed-text').textContent : null; })()",
                      "notes.md changed on disk while you have unsaved changes.")
        self.assertIn("Mine, unsaved.", self.eval("[...document.querySelectorAll('.pane:not([hidden]) .cm-line')]"
                                                  ".map(l => l.textContent).join('\\n')"))
        self.shot("live-wrote-modified-tab")
        self.eval("document.querySelector('.changed-bar .changed-reload').click(), true")
        self.wait_for("(document.querySelector('.tab.active .tab-modified') || {}).textContent", "")
        self.wait_for("[...document.querySelectorAll('.pane:not([hidden]) .cm-line')].map(l => l.textContent).join('\\n')",
                      SECOND)
        self.eval("document.querySelector('.mode-button[data-mode=preview]').click(), true")

        # Scrolling, ink and the settings, through "invoke".
        self.open_tab(self.pdf)
        self.wait_for(f"typeof {PDF_SCROLL}", "number")
        self.push("scroll_push", {"ratio": 0.5})
        self.wait_for(PDF_SCROLL, 50)
        self.shot("live-scroll-pdf")
        self.push("scroll_push", {"ratio": -3})
        self.wait_for(PDF_SCROLL, 0)

        strokes = json.dumps([{"p": [[0.1, 0.1], [0.5, 0.3], [0.9, 0.1]], "c": "#e0218a", "w": 0.008}])
        self.push("ink_push", {"path": self.pdf, "page": 1, "strokes": strokes})
        self.wait_for(PAGE_ONE_INK, ["#e0218a"])
        with open(os.path.join(self.ws, ".corvane", "annotations", "paper.pdf.json"), encoding="utf-8") as f:
            [ink] = json.load(f)["shapes"]
        self.assertEqual((ink["kind"], ink["page"], ink["strokes"]), ("ink", 1, json.loads(strokes)))
        self.shot("live-ink-pdf")
        # Ink for a document no tab of the window shows changes nothing; ink for the next page
        # of the shown one, pushed after it, is kept beside the first page's.
        self.eval("window.__corvane_emit('corvane:live-ink', {path: " + json.dumps(os.path.join(self.ws, "other.pdf")) +
                  ", page: 1, blob: '', png: '', strokes: " + json.dumps(strokes) + "}), true")
        self.push("ink_push", {"path": self.pdf, "page": 2, "strokes": strokes})
        sidecar = os.path.join(self.ws, ".corvane", "annotations", "paper.pdf.json")
        deadline = time.monotonic() + WAIT
        while True:
            with open(sidecar, encoding="utf-8") as f:
                pages = sorted(s["page"] for s in json.load(f)["shapes"])
            if pages == [1, 2]:
                break
            self.assertLess(time.monotonic(), deadline, f"page 2's ink never kept: {pages}")
            time.sleep(0.2)
        self.assertFalse(os.path.exists(os.path.join(self.ws, ".corvane", "annotations", "other.pdf.json")))

        # The device erases page 1's ink and adds a stroke of its own in one change.
        added = {"id": "pen-7", "kind": "ink", "page": 1, "strokes": [{"p": [[0.2, 0.5], [0.8, 0.5]], "c": "#1f77b4", "w": 0.008}]}
        self.push("annot_erase", {"path": self.pdf, "removed": ["ink-p1"], "added": json.dumps(added)})
        self.wait_for(PAGE_ONE_INK, ["#1f77b4"])
        with open(sidecar, encoding="utf-8") as f:
            self.assertEqual(sorted(s["id"] for s in json.load(f)["shapes"]), ["ink-p2", "pen-7"])
        self.shot("live-annot-pdf")

        self.assertEqual(self.eval("!!document.getElementById('settings-dialog')"), False)
        self.push("settings_open", {})
        self.wait_for("!!document.getElementById('settings-dialog')", True)
        self.shot("live-settings-open")

        # A transcription for the device: its status-line item from "start" to "done" (the
        # meeting transcription of this build answers before it starts, so the page is handed
        # the events that the command sends around it).
        working = ("(() => { const w = document.querySelector('.live-working'); return w && !w.hidden ?"
                   " [...w.querySelectorAll('.live-working-item')].map(i => i.textContent) : []; })()")
        self.assertEqual(self.eval(working), [])
        self.eval("window.__corvane_emit('live:working', {op: 'transcribe', name: '<i>call</i>.m4a', state: 'start'}), true")
        self.wait_for(working, ["Transcribing <i>call</i>.m4a for a paired device"])
        self.eval("document.querySelector('.panel-dialog-host .dock-close[data-panel=SettingsDialog]').click(), true")
        self.wait_for("!!document.getElementById('settings-dialog')", False)
        self.shot("live-working-status")
        self.eval("window.__corvane_emit('live:working', {op: 'transcribe', name: '<i>call</i>.m4a', state: 'done'}), true")
        self.wait_for(working, [])

    def test_every_main_window_is_asked_and_each_acts_on_what_it_shows(self):
        self.wait_for("document.querySelector('.sidebar-title').title", self.ws)
        self.open_tab(self.notes)
        before = {r["label"] for r in self.drive.call("list_corvane_windows")}
        self.drive.call("open_workspace_in_new_window", {"workspacePath": self.other, "inheritRect": False, "dark": False})
        deadline = time.monotonic() + WAIT
        while not (second := next((r["label"] for r in self.drive.call("list_corvane_windows")
                                   if r["label"] not in before and r["workspace_path"] == self.other), None)):
            self.assertLess(time.monotonic(), deadline, "no second window holding the other workspace")
            time.sleep(0.2)
        self.wait_for("document.getElementById('app').dataset.ready || null", "true", label=second)
        self.wait_for("document.querySelector('.sidebar-title').title", self.other, label=second)
        for label in ("main", second):
            self.watch_notices(label)

        # The request is not tied to a document: both windows ask.
        self.assertEqual(self.control("write_permission_ask", {"path": os.path.join(self.other, "draft.md")}),
                         (200, {"ok": True, "result": {"asked": True}}))
        for label in ("main", second):
            self.wait_for("window.__seenNotices", ["A paired device asks to write into Letters."], label=label)

        # Each written file is named only in the window that shows its workspace: the write into
        # Thesis comes first, so once the second window names its own file it has passed over it.
        for root in (self.ws, self.other):
            self.drive.call("live_writable_set", {"wsPath": root, "enabled": True})
        for path in (self.notes, os.path.join(self.other, "draft.md")):
            status, body = self.control("fs_write", {"path": path, "contents_b64": base64.b64encode(b"new\n").decode()})
            self.assertEqual(status, 200, body)
        self.wait_for("window.__seenNotices.includes('A paired device wrote draft.md')", True, label=second)
        self.wait_for("window.__seenNotices.includes('A paired device wrote notes.md')", True)
        self.assertNotIn("A paired device wrote notes.md", self.eval("window.__seenNotices", second))
        self.assertNotIn("A paired device wrote draft.md", self.eval("window.__seenNotices"))


if __name__ == "__main__":
    unittest.main()
