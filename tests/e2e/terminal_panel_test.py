#!/usr/bin/env python3
"""The terminal panel in a real GTK window: `echo hi` typed into the panel comes back in the
rendered terminal; after a restart the panel re-attaches the workspace's tmux session with what
it showed. A screenshot goes to CORVANE_SHOTS_DIR (default /tmp/shots) for a person to look at."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from drive_util import Drive, MainPageWaits
import requires

SHOTS = os.environ.get("CORVANE_SHOTS_DIR", "/tmp/shots")

# The rendered rows of the visible terminal, as text.
ROWS = ("(() => { const rows = document.querySelector('#terminal-panel .terminal-view:not([hidden]) .xterm-rows');"
        " return rows ? [...rows.children].map(r => r.textContent.replace(/\\s+$/, '')) : []; })()")


def type_script(text):
    # What a keystroke becomes inside xterm.js: an input event on its helper text area.
    return ("(() => { const t = document.querySelector('#terminal-panel .terminal-view:not([hidden]) .xterm-helper-textarea');"
            " if (!t) return false; t.focus();"
            f" t.dispatchEvent(new InputEvent('input', {{data: {json.dumps(text)}, inputType: 'insertText', bubbles: true}}));"
            " return true; })()")


@requires.programs("xvfb-run", "tmux")
class TerminalPanel(MainPageWaits, unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-termpanel-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        env = self.drive.env
        env["SHELL"] = "/bin/bash"
        with open(os.path.join(env["HOME"], ".bashrc"), "w") as f:
            f.write("PS1='$ '\n")
        self.addCleanup(self.drive.end_terminals)
        self.folder = os.path.join(self.root, "project")
        os.makedirs(self.folder)
        with open(os.path.join(self.folder, "README.md"), "w") as f:
            f.write("# Project\n")

    def open_workspace_with_terminal(self):
        self.drive.start(gtk=True)
        self.addCleanup(self.stop)
        self.open_folder_in_window(self.folder)
        # The frame reopens the panels it remembered for this workspace; otherwise open it.
        key = json.dumps("corvane.panels:" + self.folder)
        remembered = self.eval(f"(() => {{ try {{ return (JSON.parse(localStorage.getItem({key}) || '{{}}').open || [])"
                               f".includes('TerminalPanel'); }} catch (e) {{ return false; }} }})()")
        if not remembered:
            self.eval("window.__corvane_emit('menu-event', 'toggle_terminal'); null")
        self.wait_until("!!document.querySelector('#terminal-panel .terminal-tab[data-session]:not([data-session=\"\"])')",
                        "a terminal session in the panel")
        self.wait_until(f"{ROWS}.some(r => r.startsWith('$'))", "the shell's prompt")

    def stop(self):
        if self.drive.running:
            self.drive.stop()

    def snapshot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        data = base64.b64decode(self.drive.shell("snapshot", {"label": "main"}))
        with open(os.path.join(SHOTS, f"{name}.png"), "wb") as f:
            f.write(data)

    def test_typed_command_is_read_back_and_a_restart_reattaches(self):
        self.open_workspace_with_terminal()
        for piece in ("echo h", "i", "\r"):
            self.assertTrue(self.eval(type_script(piece)))
        rows = self.wait_until(f"(() => {{ const r = {ROWS}; return r.includes('hi') ? r : null; }})()", "hi in the terminal")
        self.assertIn("$ echo hi", rows)
        self.assertEqual(self.eval("document.querySelectorAll('#terminal-panel .terminal-tab').length"), 1)
        self.eval(type_script("printf 'mark-%s\\n' before-restart\r"))
        self.wait_until(f"{ROWS}.includes('mark-before-restart')", "the mark")
        self.snapshot("terminal_panel")

        sessions = self.drive.call("tmux_list_sessions")
        self.assertEqual(len(sessions), 1)
        name = sessions[0]["name"]
        self.assertTrue(name.startswith("corvane-") and name.endswith("-tab0-pane0"), name)

        self.drive.stop()
        alive = subprocess.run(["tmux", "list-sessions", "-F", "#{session_name}"], env=self.drive.env,
                               capture_output=True, text=True).stdout
        self.assertEqual(alive, name + "\n")
        self.open_workspace_with_terminal()
        self.wait_until(f"{ROWS}.includes('mark-before-restart')", "the re-attached session's screen")
        panes = self.drive.call("tmux_workspace_panes", {"workspacePath": self.folder})
        self.assertEqual([p["session"] for p in panes], [name])
        self.assertIsNotNone(panes[0]["pty_sid"])
        self.snapshot("terminal_panel_reattached")


if __name__ == "__main__":
    unittest.main()
