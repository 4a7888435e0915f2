#!/usr/bin/env python3
"""A remote terminal tab in a real GTK window: with a private OpenSSH server on loopback and a
~/.ssh/config naming it "box" in the app's own HOME, the terminal panel's "+" offers "box" beside
the local shell; picking it opens a tab labelled with the alias whose shell answers `echo hi`;
an alias nobody answers for writes the failure into its tab; closing the tab ends the session.
A screenshot goes to CORVANE_SHOTS_DIR (default /tmp/shots) for a person to look at."""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from drive_util import SOURCE_DIR, CommandFailed, Drive, MainPageWaits
import requires

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import ssh_test_host  # noqa: E402
from ssh_test_host import SshTestHost, client_config, free_port, make_key, write_client_files  # noqa: E402

SHOTS = os.environ.get("CORVANE_SHOTS_DIR", "/tmp/shots")
WAIT = 90.0

# The rendered rows of the terminal in front, as text.
ROWS = ("(() => { const rows = document.querySelector('#terminal-panel .terminal-view:not([hidden]) .xterm-rows');"
        " return rows ? [...rows.children].map(r => r.textContent.replace(/\\s+$/, '')) : []; })()")
# The labels of the tabs after the local one (whose label follows its foreground program).
TAB_LABELS = "[...document.querySelectorAll('#terminal-panel .terminal-tab')].slice(1).map(t => t.firstChild.textContent)"


def type_script(text):
    # What a keystroke becomes inside xterm.js: an input event on its helper text area.
    return ("(() => { const t = document.querySelector('#terminal-panel .terminal-view:not([hidden]) .xterm-helper-textarea');"
            " if (!t) return false; t.focus();"
            f" t.dispatchEvent(new InputEvent('input', {{data: {json.dumps(text)}, inputType: 'insertText', bubbles: true}}));"
            " return true; })()")


def pick_script(label):
    # The "+" menu's entry with this text, clicked; false while the menu is not open.
    return ("(() => { const b = [...document.querySelectorAll('.context-menu .context-item')]"
            f".find(b => b.textContent === {json.dumps(label)}); if (!b) return false; b.click(); return true; }})()")


@requires.programs("xvfb-run", "sshd", "ssh-keygen")
class RemoteTerminalPanel(MainPageWaits, unittest.TestCase):
    def setUp(self):
        if os.getuid() != 0:
            requires.skip_for_machine(self, "not-root")
        if not ssh_test_host.can_serve():
            requires.skip_for_machine(self, "namespace")
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-remoteterm-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        env = self.drive.env
        self.home = env["HOME"]
        env["SHELL"] = "/bin/bash"
        self.addCleanup(self.drive.end_terminals)
        with open(os.path.join(self.home, ".bashrc"), "w") as f:
            f.write("PS1='$ '\n")
        self.folder = os.path.join(self.root, "project")
        os.makedirs(self.folder)

        # The daemon's sessions see their own home: a login shell there prompts with "remote$ ".
        self.host = SshTestHost(os.path.join(self.root, "sshd"))
        with open(os.path.join(self.host.remote_home, ".bash_profile"), "w") as f:
            f.write("PS1='remote$ '\n")
        keys = os.path.join(self.root, "keys")
        os.makedirs(keys, mode=0o700)
        key = make_key(os.path.join(keys, "id_box"))
        self.host.authorize(key + ".pub")
        self.host.start()
        self.addCleanup(self.host.stop)
        self.dead_port = free_port()
        write_client_files(self.home, client_config("box", self.host.port, key=key) + "\n" +
                           client_config("nowhere", self.dead_port, key=key))

    def stop(self):
        if self.drive.running:
            self.drive.stop()

    def snapshot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        self.drive.shell("eval", {"label": "main", "async": True, "script":
                         "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"})
        data = base64.b64decode(self.drive.shell("snapshot", {"label": "main"}))
        with open(os.path.join(SHOTS, f"{name}.png"), "wb") as f:
            f.write(data)

    def open_terminal(self):
        self.drive.start(gtk=True)
        self.addCleanup(self.stop)
        self.open_folder_in_window(self.folder)
        self.eval("window.__corvane_emit('menu-event', 'toggle_terminal'); null")
        self.wait_until("!!document.querySelector('#terminal-panel .terminal-tab[data-session]:not([data-session=\"\"])')",
                        "the local terminal")

    def open_remote(self, alias):
        self.assertTrue(self.eval("(() => { const b = document.querySelector('#terminal-panel .terminal-new');"
                                  " if (!b) return false; b.click(); return true; })()"))
        self.wait_until(pick_script(alias), f"{alias} in the + menu")

    def remote_session(self, alias):
        script = ("(() => { const t = document.querySelector('#terminal-panel .terminal-tab[data-remote=' + "
                  f"{json.dumps(json.dumps(alias))} + ']'); return t && t.dataset.session ? Number(t.dataset.session) : null; }})()")
        return self.wait_until(script, f"the session of {alias}")

    def test_a_tab_on_an_ssh_host_runs_its_shell_and_ends_with_its_tab(self):
        self.open_terminal()
        self.assertTrue(self.eval(
            "(() => { document.querySelector('#terminal-panel .terminal-new').click(); return true; })()"))
        entries = self.wait_until("(() => { const e = [...document.querySelectorAll('.context-menu .context-item')]"
                                  ".map(b => b.textContent); return e.length ? e : null; })()", "the + menu")
        self.assertEqual(entries, ["Local shell", "box", "nowhere"])
        self.assertTrue(self.eval(pick_script("box")))

        session = self.remote_session("box")
        self.assertGreaterEqual(session, 2000000000)
        self.wait_until(f"{ROWS}.some(r => r.startsWith('remote$'))", "the remote shell's prompt")
        for piece in ("echo h", "i", "\r"):
            self.assertTrue(self.eval(type_script(piece)))
        rows = self.wait_until(f"(() => {{ const r = {ROWS}; return r.includes('hi') ? r : null; }})()", "hi on the remote tab")
        self.assertIn("remote$ echo hi", rows)
        self.assertEqual(self.eval(TAB_LABELS), ["box (remote)"])
        self.snapshot("remote_terminal_panel")

        # The shell was fitted to the panel, not left at the 80 by 24 it started with. A later fit
        # (the layout settling) sends a new size, so ask again until the answers agree.
        deadline = time.monotonic() + WAIT
        for attempt in range(1, 1000):
            self.eval(type_script(f"printf 'size %s end-{attempt}\\n' \"$(stty size)\"\r"))
            size, shown = self.wait_until(
                f"(() => {{ const r = {ROWS}.map(r => /^size (\\d+ \\d+) end-{attempt}$/.exec(r)).find(m => m);"
                " return r ? [r[1], document.querySelector('#terminal-panel .terminal-view:not([hidden]) .xterm-rows')"
                ".children.length] : null; })()", "the remote terminal's size")
            if int(size.split()[0]) == shown:
                break
            self.assertLess(time.monotonic(), deadline, f"the remote terminal's size {size!r}, {shown} rows shown")
        self.assertNotEqual(size, "24 80")

        # First use recorded the host's key under its address and port.
        with open(os.path.join(self.home, ".ssh", "known_hosts")) as f:
            recorded = [line.split()[0] for line in f if line.strip()]
        self.assertEqual(recorded, [f"[127.0.0.1]:{self.host.port}"])

        # A host nobody answers for: its failure is written into its own tab.
        self.open_remote("nowhere")
        prefix = f"[connect 127.0.0.1:{self.dead_port} failed:"
        self.wait_until(f"{ROWS}.join('').includes({json.dumps(prefix)})", "the failure in the tab")
        self.wait_until(f"{TAB_LABELS}.includes('nowhere (remote) (ended)')", "the failed tab marked ended")
        # Three tabs outgrow the bar of this window: the one in front is scrolled into sight.
        self.wait_until("(() => { const bar = document.querySelector('#terminal-panel .terminal-tabs').getBoundingClientRect();"
                        " const tab = document.querySelector('#terminal-panel .terminal-tab.on').getBoundingClientRect();"
                        " return tab.left >= bar.left - 1 && tab.right <= bar.right + 1; })()", "the tab in front in sight")
        self.snapshot("remote_terminal_failed")

        # Closing the box tab ends its session on the native side.
        self.assertTrue(self.eval("(() => { const t = document.querySelector('#terminal-panel .terminal-tab[data-remote=\"box\"]');"
                                  " t.querySelector('.terminal-tab-close').click(); return true; })()"))
        deadline = time.monotonic() + WAIT
        answer = None
        while answer != f"no remote session {session}":
            self.assertLess(time.monotonic(), deadline, f"the closed tab's session still runs (last answer {answer!r})")
            try:
                self.drive.call("remote_pty_write", {"sessionId": session, "data": [10]})
                answer = None
            except CommandFailed as e:
                answer = e.text
            time.sleep(0.2)
        self.assertEqual(self.eval(TAB_LABELS), ["nowhere (remote) (ended)"])


if __name__ == "__main__":
    unittest.main()
