"""Working on the home desktop from this one, as a person does it in a real GTK window (Xvfb),
with two real app instances inside the test's own user and network namespace (see
live_service_test.py): A (this desktop, 100.64.0.1, the window) and B (the home desktop,
100.64.0.2, headless, with remote writes on for its served workspace). The person pairs A with B
from Settings ▸ Devices with B's code, opens B's workspace, edits and saves a Markdown file there,
marks a passage of another, opens the map panel on B's map, opens B's agent browser relayed into a
tab, clicks a link in it, and opens this machine's own browser beside it. Screenshots go to
CORVANE_SHOTS_DIR."""

import base64
import glob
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
from drive_util import EXECUTABLE, CommandFailed, SOURCE_DIR  # noqa: E402
from live_service_test import DESKTOP, PHONE, NamespacedDrive, namespace_or_none  # noqa: E402
from map_panel_test import DOCUMENTS  # noqa: E402

SHOTS = os.environ.get("CORVANE_SHOTS_DIR", "/tmp/shots")
HOME_DESKTOP = PHONE
WAIT = 120.0
FAKE_OPENAI = os.path.join(SOURCE_DIR, "tests", "support", "fake_openai_server.py")

# A page served inside the namespace that is one big link, and the page it leads to.
SITE = {
    "index.html": "<!doctype html><title>Start page</title><style>html,body{margin:0;height:100%}"
                  "a{display:block;width:100vw;height:100vh;background:#cde}</style><a href=\"next.html\">Next</a>",
    "next.html": "<!doctype html><title>Next page</title><p>You followed the link.</p>",
}
SERVE = ("import http.server, sys, functools\n"
         "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
         "h.log_message = lambda *a: None\n"
         "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)\n"
         "print(s.server_address[1], flush=True)\n"
         "s.serve_forever()\n")

FRAME_DOC = "document.querySelector('.pane:not([hidden]) .pane-view:not([hidden]) .cv-preview-frame').contentDocument"


def fake_tailscale(root, address):
    folder = os.path.join(root, "fakebin")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "tailscale"), "w") as f:
        f.write(f'#!/bin/sh\n[ "$1 $2" = "ip -4" ] && echo {address}\n')
    os.chmod(os.path.join(folder, "tailscale"), 0o755)
    return folder


@requires.programs("xvfb-run", "unshare", "nsenter", "ip", "chromium")
class LivePageTest(unittest.TestCase):
    def setUp(self):
        self.namespace = namespace_or_none()
        if self.namespace is None:
            requires.skip_for_machine(self, "netns")
        self.addCleanup(self.namespace.close)
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-live-page-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.a = self.drive(os.path.join(self.root, "a"), DESKTOP)
        self.b = self.drive(os.path.join(self.root, "b"), HOME_DESKTOP)

    def drive(self, root, address):
        os.makedirs(root)
        drive = NamespacedDrive(root, self.namespace)
        drive.env["PATH"] = fake_tailscale(root, address) + os.pathsep + drive.env.get("PATH", "")
        return drive

    def start(self, drive, gtk=False):
        drive.start(gtk=gtk)
        self.addCleanup(lambda: drive.running and drive.stop())

    def spawn(self, argv):
        """A helper process inside the namespace that prints its port first."""
        process = self.namespace.popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(process.stdout.close)
        self.addCleanup(process.wait, 30)
        self.addCleanup(process.terminate)
        return int(process.stdout.readline())

    def eval(self, script):
        return self.a.shell("eval", {"label": "main", "script": script})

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

    def wait_until(self, check, what, timeout=WAIT):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = check()
            except (CommandFailed, OSError, ValueError, KeyError):
                last = None
            if last:
                return last
            time.sleep(0.2)
        self.fail(f"{what}: last seen {last!r}")

    def wait_addr(self, drive):
        return self.wait_until(lambda: drive.call("live_addr"), "the live service bound")

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        self.a.shell("eval", {"label": "main", "async": True, "script":
                     "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"})
        path = os.path.join(SHOTS, f"{name}.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.a.shell("snapshot", {"label": "main"})))
        return path

    def click(self, selector):
        self.wait_for(f"!!document.querySelector({json.dumps(selector)})", True)
        self.eval(f"document.querySelector({json.dumps(selector)}).click(), true")

    def set_value(self, selector, value):
        self.eval(f"(() => {{ const e = document.querySelector({json.dumps(selector)}); e.value = {json.dumps(value)};"
                  " e.dispatchEvent(new Event('input')); return true; })()")

    def click_row(self, path):
        self.wait_until(lambda: self.eval("(() => { const r = [...document.querySelectorAll('.tree-row[data-path]')]"
                                          f".find(r => r.dataset.path === {json.dumps(path)}); if (!r) return false;"
                                          " r.querySelector('.tree-name').click(); return true; })()"), f"a tree row for {path}")

    def b_workspace(self):
        ws = os.path.join(self.b.env["HOME"], "ws")
        os.makedirs(ws)
        files = dict(DOCUMENTS)
        files["notes.md"] = "# Notes\n\nThe first line.\n"
        files["mark.md"] = "# Marks\n\n- the first point\n- the second point\n"
        for name, text in files.items():
            with open(os.path.join(ws, name), "w", encoding="utf-8") as f:
                f.write(text)
        return ws

    def test_both_browser_panels_are_pieces_of_their_own_in_the_built_front_end(self):
        dist = os.path.join(os.path.dirname(os.path.dirname(EXECUTABLE)), "frontend", "dist", "assets")
        for panel in ("PadBrowserRelay", "PadLocalBrowser"):
            self.assertTrue(glob.glob(os.path.join(dist, f"{panel}-*.js")), (panel, sorted(os.listdir(dist))))

    def test_a_person_works_on_the_home_desktop_from_this_one(self):
        # B: a served workspace with remote writes on, its map built, its browser on a local page.
        ws = self.b_workspace()
        self.start(self.b)
        other = os.path.join(self.b.env["HOME"], "other")
        os.makedirs(other)
        with open(os.path.join(other, "plan.md"), "w", encoding="utf-8") as f:
            f.write("# Plan\n")
        self.assertIsNone(self.b.call("recent_workspaces_write", {"entries": [
            {"name": "ws", "path": ws, "tabCount": 0}, {"name": "other", "path": other, "tabCount": 0}]}))
        self.assertTrue(self.b.call("live_writable_set", {"wsPath": ws, "enabled": True}))
        b_addr = self.wait_addr(self.b)
        self.assertEqual(b_addr, f"{HOME_DESKTOP}:8788")
        openai = self.spawn([sys.executable, FAKE_OPENAI, os.path.join(self.root, "openai.jsonl")])
        built = self.b.call("workspace_map_build", {
            "workspacePath": ws, "presetId": "custom", "endpoint": f"http://127.0.0.1:{openai}/v1", "model": "fake-model",
            "apiKey": None, "incremental": False, "extractor": "api", "synthesize": True, "twoPass": False})
        self.assertTrue(built, built)
        site_port = self.spawn([sys.executable, "-c", SERVE, self.site_folder()])
        start_url = f"http://127.0.0.1:{site_port}/index.html"
        self.b.call("agent_browser_set_active", {"key": ws})
        self.assertIsNone(self.b.call("agent_browser_start", {"url": start_url, "key": ws}))
        code = self.b.call("live_pair_open")

        # A: the window, connected to B from Settings ▸ Devices with B's code.
        self.start(self.a, gtk=True)
        self.wait_for("document.getElementById('app') && document.getElementById('app').dataset.ready || null", "true")
        self.wait_addr(self.a)
        self.a.shell("choose_menu", {"id": "settings"})
        self.wait_for("!!document.getElementById('settings-dialog')", True)
        self.click(".settings-nav [data-section=devices]")
        self.wait_for("!!document.getElementById('live-pair')", True)
        # An address with a scheme reaches no desktop: the pairing says why, and nothing is kept.
        self.set_value("#live-addr", f"http://{b_addr}")
        self.set_value("#live-code", code)
        self.set_value("#live-name", "laptop")
        self.click("#live-pair")
        self.wait_until(lambda: (self.eval("document.querySelector('.live-error').textContent") or "").startswith(
            "pair request failed: "), "the refusal of an address with a scheme")
        self.assertIsNone(self.eval("localStorage.getItem('corvane.live-connection')"))
        self.set_value("#live-addr", b_addr)
        self.click("#live-pair")
        self.wait_for("document.querySelector('.live-reach').textContent", f"{b_addr} answers (linux).")
        self.assertEqual(self.eval("document.querySelector('.live-status').textContent"), f"Connected to {b_addr} as laptop.")
        token = json.loads(self.eval("localStorage.getItem('corvane.live-connection')"))["token"]
        self.assertRegex(token, r"^[0-9a-f]{64}$")
        self.assertNotIn(token, self.eval("document.body.innerText"))
        self.assertNotIn(token, self.eval("document.documentElement.outerHTML"))
        self.eval("document.getElementById('settings-live').scrollIntoView(), true")
        self.shot("live-page-settings")

        # Open B's workspace: it becomes this window's "live:" root.
        root = "live:" + ws
        self.click("#live-open")
        self.wait_for(f"!!document.querySelector('.live-workspace[data-path={json.dumps(ws)}] .live-workspace-open')", True)
        self.click(f".live-workspace[data-path={json.dumps(ws)}] .live-workspace-open")
        self.wait_for("document.querySelector('.sidebar-title').title", root)
        self.eval("document.querySelector('.panel-dialog-host .dock-close[data-panel=SettingsDialog]')?.click(), true")
        self.wait_until(lambda: "notes.md" in (self.eval(
            "[...document.querySelectorAll('.tree-row[data-path]')].map(r => r.querySelector('.tree-name').textContent)") or []),
            "B's files in the tree")
        # No workspace record of A's own is written for it.
        self.assertFalse(os.path.exists(os.path.join(ws, ".corvane", "workspace.json")))

        # Edit and save a Markdown file there: B's file has the new text, and a backup was kept.
        self.click_row(f"{root}/notes.md")
        self.click(".mode-button[data-mode=source]")
        self.wait_until(lambda: self.eval("!!document.querySelector('.pane:not([hidden]) .cm-content')"), "the editor")
        typed = ("(() => { const t = document.querySelector('.pane:not([hidden]) .cm-content'); t.focus();"
                 " const s = getSelection(); s.selectAllChildren(t); s.collapseToEnd();"
                 " return document.execCommand('insertText', false, 'Written from the laptop.\\n'); })()")
        self.wait_until(lambda: self.eval(typed), "the editor took the text")
        self.a.shell("choose_menu", {"id": "save"})
        note = os.path.join(ws, "notes.md")
        self.wait_until(lambda: "Written from the laptop." in self.read(note), "B's file saved")
        self.wait_until(lambda: glob.glob(os.path.join(self.b.env["HOME"], ".corvane-backup", "*", "notes.md.*Z.predisk")),
                        "a backup of B's file")
        self.wait_for("document.querySelector('.tab.active').classList.contains('modified')", False)
        self.shot("live-page-saved")

        # A change on B since the read: the save writes nothing and the tab stays unsaved.
        with open(note, "a", encoding="utf-8") as f:
            f.write("Changed on the home desktop.\n")
        self.wait_until(lambda: self.eval(typed.replace("Written from the laptop.", "A second line.")), "the editor took more")
        self.a.shell("choose_menu", {"id": "save"})
        self.wait_for("document.querySelector('.tab.active').classList.contains('modified')", True)
        self.wait_for("!document.querySelector('.changed-bar').hidden", True)
        self.assertIn("notes.md", self.eval("document.querySelector('.changed-bar').textContent"))
        self.assertNotIn("A second line.", self.read(note))

        # With B's write switch off, the save says why it was refused, and nothing is written.
        self.watch_notices()
        self.assertFalse(self.b.call("live_writable_set", {"wsPath": ws, "enabled": False}))
        self.a.shell("choose_menu", {"id": "save"})
        # Saving over what changed there is asked first, as for a file changed on this disk.
        self.wait_for("(document.querySelector('.modal .modal-title') || {}).textContent || null", "File changed on disk")
        self.click(".modal .modal-buttons button.danger")
        self.wait_until(lambda: any("this workspace is read-only over live (owner has not enabled iPad writes)" in n
                                    for n in self.eval("window.__seenNotices")), "the read-only refusal as a notice")
        self.assertNotIn("A second line.", self.read(note))
        self.assertTrue(self.b.call("live_writable_set", {"wsPath": ws, "enabled": True}))

        # Mark a passage of another document: its sidecar appears under B's ".corvane".
        self.click(".mode-button[data-mode=preview]")
        self.click_row(f"{root}/mark.md")
        self.wait_until(lambda: "second point" in (self.eval(f"({FRAME_DOC} || {{}}).body?.textContent || ''") or ""),
                        "the preview of B's document")
        select = (f"(() => {{ const d = {FRAME_DOC}; const li = d.querySelectorAll('li')[1]; const t = li.firstChild;"
                  " const r = d.createRange(); r.setStart(t, 4); r.setEnd(t, 16);"
                  " const s = d.getSelection(); s.removeAllRanges(); s.addRange(r); return s.toString(); })()")
        self.assertEqual(self.eval(select), "second point")
        self.wait_for("!document.querySelector('.marks-control').hidden", True)
        self.eval("document.querySelector('.marks-add').click(), true")
        sidecar = os.path.join(ws, ".corvane", "annotations", "mark.md.json")
        self.wait_until(lambda: os.path.exists(sidecar), "the mark's sidecar on B")
        with open(sidecar, encoding="utf-8") as f:
            self.assertIn("second point", f.read())

        # The map panel shows B's map.
        self.click("#toggle-workspace-map")
        self.wait_until(lambda: self.eval("document.querySelectorAll('.map-cluster').length") >= 2, "B's map in the panel")
        self.shot("live-page-map")
        # What B does not allow a paired desktop shows as its refusal.
        self.eval("document.querySelector('.map-infer').click(), true")
        self.wait_until(lambda: "passthrough: `workspace_map_infer_relations` is not on the allowlist" in self.eval("window.__seenNotices"),
                        "the refusal of a command B does not allow")
        self.eval("document.getElementById('toggle-workspace-map').click(), true")

        # B's browser relayed into a tab: its page drawn, its title as text, a click follows the link.
        self.a.shell("choose_menu", {"id": "open_browser"})
        self.click(".browser-relay")
        self.wait_for("(document.querySelector('.relay-title') || {}).textContent || null", "Start page")
        self.wait_until(lambda: (self.eval("document.querySelector('.relay-screen').getAttribute('src') || ''") or "")
                        .startswith("data:image/"), "the relayed frame")
        self.wait_until(lambda: self.eval("document.querySelector('.relay-screen').naturalWidth > 0"), "the frame decoded")
        self.shot("live-page-relay")
        press = ("(() => { const p = document.querySelector('.relay-screen'); const r = p.getBoundingClientRect();"
                 " const at = { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, button: 0, bubbles: true };"
                 " p.dispatchEvent(new MouseEvent('mousedown', at)); p.dispatchEvent(new MouseEvent('mouseup', at)); return true; })()")
        self.eval(press)
        self.title_becomes("Next page", WAIT)
        self.assertEqual(self.eval("document.querySelector('.relay-title').textContent"), "Next page", self.eval(
            "(() => { const p = document.querySelector('.relay-screen'); const r = p.getBoundingClientRect();"
            " return `frame ${p.naturalWidth}x${p.naturalHeight} shown ${r.width}x${r.height},"
            " status ${document.querySelector('.relay-status').textContent}`; })()"))
        self.assertTrue(self.b.call("agent_browser_relay_frame", {"since": 0})["url"].endswith("/next.html"))

        # This machine's own browser beside it.
        self.click(".relay-local")
        self.wait_for("document.querySelectorAll('.browser-panel').length >= 1 && !!document.querySelector('.relay-panel')", True)
        self.shot("live-page-local-browser")

        # Another workspace there, chosen while this window holds one, opens in a new main window.
        before = {w["label"] for w in self.a.shell("windows")}
        self.a.shell("choose_menu", {"id": "settings"})
        self.wait_for("!!document.getElementById('settings-dialog')", True)
        self.click(".settings-nav [data-section=devices]")
        self.click("#live-open")
        self.click(f".live-workspace[data-path={json.dumps(other)}] .live-workspace-open")
        label = self.wait_until(lambda: next((w["label"] for w in self.a.shell("windows")
                                             if w["label"] not in before and w["label"].startswith("main")), None),
                                "a new main window")
        self.wait_until(lambda: self.a.shell("eval", {"label": label, "script":
                        "document.querySelector('.sidebar-title').title"}) == "live:" + other, "the new window on B's other workspace")
        self.wait_until(lambda: "plan.md" in (self.a.shell("eval", {"label": label, "script":
                        "[...document.querySelectorAll('.tree-row .tree-name')].map(n => n.textContent)"}) or []),
                        "B's other workspace listed in the new window")
        self.assertEqual(self.eval("document.querySelector('.sidebar-title').title"), root)

    def watch_notices(self):
        """Collects every notice shown from now on in `window.__seenNotices`, however briefly."""
        self.eval("window.__seenNotices = []; new MutationObserver(() => { for (const n of document.querySelectorAll('.notice-text'))"
                  " if (!window.__seenNotices.includes(n.textContent)) window.__seenNotices.push(n.textContent); })"
                  ".observe(document.body, { childList: true, subtree: true, characterData: true }); null")

    def title_becomes(self, title, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.eval("document.querySelector('.relay-title').textContent") == title:
                return True
            time.sleep(0.2)
        return False

    @staticmethod
    def read(path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def site_folder(self):
        folder = os.path.join(self.root, "site")
        os.makedirs(folder, exist_ok=True)
        for name, text in SITE.items():
            with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                f.write(text)
        return folder


if __name__ == "__main__":
    unittest.main()
