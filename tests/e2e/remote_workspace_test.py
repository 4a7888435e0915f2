#!/usr/bin/env python3
"""A workspace on an SSH host in a real GTK window (Xvfb, openbox), as a new user meets it: a
private OpenSSH server on loopback holds a few notes in its login folder and ~/.ssh/config names
it "box". From the start page, "Connect to SSH host…" offers "box"; browsing its folders copies
the agent there first; connecting shows the folder's tree; a Markdown file opened from it is
changed and saved, and the host's file holds the change. The context menu offers only what the
agent can do; a folder made through it appears on the host and goes again when deleted. With
the host's agent killed, the tree says it lost the host and reconnects on request. Closed, the
workspace is on the start page's recent list with the host's alias, opens again from there, and
is still listed after a restart. Screenshots go to CORVANE_SHOTS_DIR (default
/tmp/shots) for a person to look at."""

import json
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import SOURCE_DIR, CommandFailed  # noqa: E402
from viewer_util import ViewerTestCase, write  # noqa: E402
import requires  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import ssh_test_host  # noqa: E402
from ssh_test_host import SshTestHost, client_config, make_key, write_client_files  # noqa: E402

# The first connection to a host copies the agent there; a busy machine may take a while.
CONNECT_WAIT = 150.0
TODO = "# Todo\n\n- milk\n"


def js(value):
    return json.dumps(value)


def click(selector):
    return f"(() => {{ const e = document.querySelector({js(selector)}); if (!e || e.disabled) return false; e.click(); return true; }})()"


@requires.programs("xvfb-run", "sshd", "ssh-keygen")
class RemoteWorkspace(ViewerTestCase):
    def setUp(self):
        if os.getuid() != 0:
            requires.skip_for_machine(self, "not-root")
        if not ssh_test_host.can_serve():
            requires.skip_for_machine(self, "namespace")
        super().setUp()
        self.host = SshTestHost(os.path.join(self.root, "sshd"))
        keys = os.path.join(self.root, "keys")
        os.makedirs(keys, mode=0o700)
        key = make_key(os.path.join(keys, "id_box"))
        self.host.authorize(key + ".pub")
        self.host.start()
        self.addCleanup(self.host.stop)
        write_client_files(self.home, client_config("box", self.host.port, key=key))
        self.notes = os.path.join(self.host.remote_home, "notes")
        # The same folder as the host's sessions see it, bound over the login user's home.
        self.notes_on_host = os.path.join(ssh_test_host.login_home(), "notes")
        write(os.path.join(self.notes, "todo.md"), TODO)
        write(os.path.join(self.notes, "ideas.txt"), "one\n")
        os.makedirs(os.path.join(self.notes, "archive"))
        os.makedirs(os.path.join(self.host.remote_home, "other"))

    def shot(self, name):
        self.drive.shell("eval", {"label": "main", "async": True, "script":
                         "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"})
        self.snapshot(name)

    def root_address(self):
        return self.eval("document.querySelector('.sidebar-title').title")

    def wait_remote_tree(self, names, old_root=None):
        def ready():
            root = self.root_address()
            if not root.startswith("remote:") or root == old_root or self.tree_names() != names:
                return None
            return root
        return self.wait_until(ready, f"the host's folder {names} in the tree", timeout=CONNECT_WAIT)

    def context_menu(self, path):
        """Opens the tree's context menu on `path`'s row; answers the menu's items."""
        self.eval("(() => { const r = document.querySelector('.tree-row[data-path=' + " + js(js(path)) + " + ']');"
                  " const b = r.getBoundingClientRect(); r.dispatchEvent(new MouseEvent('contextmenu',"
                  " {bubbles: true, clientX: b.left + 10, clientY: b.top + 5})); return true; })()")
        return self.wait_until(lambda: self.eval("(() => { const i = [...document.querySelectorAll('.context-menu .context-item')]"
                                                 ".map(b => b.textContent); return i.length ? i : null; })()"), "the context menu")

    @staticmethod
    def menu_item(label):
        return ("(() => { const b = [...document.querySelectorAll('.context-menu .context-item')]"
                f".find(b => b.textContent === {js(label)}); if (!b) return false; b.click(); return true; }})()")

    def host_text(self, name):
        with open(os.path.join(self.notes, name)) as f:
            return f.read()

    def list_answer(self, session):
        try:
            return self.drive.call("remote_agent_list", {"sessionId": session, "path": "."})
        except CommandFailed as e:
            return e.text

    def test_a_folder_on_an_ssh_host_from_the_start_page_to_the_recent_list(self):
        try:
            self.scenario()
        except AssertionError:
            # What the window showed when the scenario stopped, for the person reading the failure.
            if self.drive is not None and self.drive.running:
                self.shot("remote-failed")
                print("page:", self.eval("document.getElementById('app')?.innerText ?? null"), file=sys.stderr)
            raise

    def scenario(self):
        self.start()
        self.wait_until(lambda: self.eval("document.querySelector('#start-connect-ssh')?.textContent"),
                        "the start page's actions")
        self.assertEqual(self.eval("[...document.querySelectorAll('.start-actions button')].map(b => b.textContent)"),
                         ["Open Folder…", "New Workspace…", "Connect to SSH host…"])
        self.shot("remote-start-page")

        # The dialog: the configuration's alias, then the login folder's sub-folders (the first
        # listing copies the agent to the host).
        self.assertTrue(self.eval(click("#start-connect-ssh")))
        self.wait_until(lambda: self.eval("[...document.querySelectorAll('#remote-host option')].map(o => o.value)") == ["box"],
                        "box offered")
        self.assertEqual(self.eval("document.querySelector('#remote-folder').value"), ".")
        self.wait_until(lambda: self.eval(click("#remote-browse")), "the Browse button")
        items = ("[...document.querySelectorAll('.remote-browser .remote-folder-item')].map(b => b.textContent)")
        self.wait_until(lambda: self.eval(items) == ["..", "notes", "other"], "the login folder's folders", timeout=CONNECT_WAIT)
        agent = os.path.join(self.host.remote_home, "corvane-agent")
        self.assertTrue(os.access(agent, os.X_OK), "the agent was copied to the host's login folder")
        self.assertTrue(self.eval(click('.remote-folder-item[data-name="notes"]')))
        self.wait_until(lambda: self.eval(items) == ["..", "archive"], "the notes folder's folders", timeout=CONNECT_WAIT)
        self.assertEqual(self.eval("document.querySelector('#remote-folder').value"), "notes")
        self.shot("remote-connect-dialog")

        self.assertTrue(self.eval(click("#remote-connect")))
        first = self.wait_remote_tree(["archive", "ideas.txt", "todo.md"])
        self.assertRegex(first, r"^remote:\d+:notes$")
        # The dialog closes once the tree shows the folder, a moment later on a busy machine.
        self.wait_until(lambda: self.eval("!document.querySelector('.modal')"), "the dialog closed")
        self.assertEqual(self.eval("document.querySelector('.sidebar-title').textContent"), "notes")
        self.assertEqual(self.eval("document.querySelector('.status-workspace').textContent"), "notes on box")

        # The context menu offers what the agent can do, and nothing that needs this machine.
        menu = self.context_menu(first + "/todo.md")
        self.assertEqual(menu, ["Open", "New File", "New Folder", "Delete"])
        # A folder made on the host, and deleted there again after the question.
        self.assertTrue(self.eval(self.menu_item("New Folder")))
        self.wait_until(lambda: self.eval("!!document.querySelector('.modal .modal-input')"), "the name prompt")
        self.eval("document.querySelector('.modal .modal-input').value = 'drafts'; true")
        self.assertTrue(self.eval(click(".modal button.primary")))
        self.wait_until(lambda: os.path.isdir(os.path.join(self.notes, "drafts")) and "drafts" in self.tree_names(),
                        "the new folder on the host and in the tree")
        self.context_menu(first + "/drafts")
        self.assertTrue(self.eval(self.menu_item("Delete")))
        self.wait_until(lambda: self.eval("document.querySelector('.modal .modal-message')?.textContent"), "the question")
        self.assertEqual(self.eval("document.querySelector('.modal .modal-message').textContent"),
                         "Delete drafts on box? This cannot be undone.")
        self.assertTrue(self.eval(click(".modal button.danger")))
        self.wait_until(lambda: not os.path.exists(os.path.join(self.notes, "drafts")) and
                        self.tree_names() == ["archive", "ideas.txt", "todo.md"], "the folder gone from the host and the tree")

        # A Markdown file from the tree, changed and saved on the host.
        self.click_row(first + "/todo.md")
        self.wait_until(lambda: "todo.md" in self.tab_titles(), "its tab")
        self.wait_until(lambda: "milk" in (self.eval(
            "(() => { const f = document.querySelector('.pane-view:not([hidden]) iframe');"
            " return f && f.contentDocument ? f.contentDocument.body.textContent : null; })()") or ""),
            "the Markdown preview of the host's file", timeout=CONNECT_WAIT)
        self.shot("remote-preview")
        self.choose("view_source")
        self.wait_until(lambda: (self.editor_text() or "").startswith("# Todo"), "the file's text from the host", timeout=CONNECT_WAIT)
        self.type_into_editor("- eggs")
        self.wait_until(lambda: self.eval("document.querySelector('.tab.active').classList.contains('modified')"), "the tab modified")
        self.assertEqual(self.host_text("todo.md"), TODO, "nothing reaches the host before the save")
        self.choose("save")
        self.wait_until(lambda: not self.eval("document.querySelector('.tab.active').classList.contains('modified')"), "saved")
        self.assertEqual(self.host_text("todo.md"), TODO + "- eggs")
        self.shot("remote-saved")

        # The Terminal panel of this window opens its terminal on the host, in the workspace's
        # folder; closing the panel ends that session.
        toggle = "window.__corvane_emit('menu-event', 'toggle_terminal'); null"
        self.eval(toggle)
        tab = "#terminal-panel .terminal-tab[data-remote=\"box\"]"
        session = self.wait_until(lambda: self.eval(f"Number(document.querySelector({js(tab)})?.dataset.session) || null"),
                                  "the terminal on the host", timeout=CONNECT_WAIT)
        self.assertGreaterEqual(session, 2000000000)
        self.assertEqual(self.eval("document.querySelectorAll('#terminal-panel .terminal-tab').length"), 1,
                         "no local shell beside it")
        self.drive.call("terminal_write", {"sessionId": session, "data": list(b"pwd\n")})
        rows = ("[...document.querySelectorAll('#terminal-panel .terminal-view:not([hidden]) .xterm-rows > div')]"
                ".map(r => r.textContent.trim())")
        self.wait_until(lambda: self.notes_on_host in self.eval(rows), "the workspace's folder in the shell",
                        timeout=CONNECT_WAIT)
        self.shot("remote-workspace-terminal")
        self.eval(toggle)
        self.wait_until(lambda: any(e["payload"]["session_id"] == session for e in self.drive.events("terminal:exit")),
                        "the terminal's session ended with the panel")

        # The host's agent goes away: the tree says so, and Reconnect opens a new session in
        # which the open tab goes on.
        pids = self.wait_until(self.host.agent_pids, "the session's agent on the host")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        self.eval("window.dispatchEvent(new Event('focus')); true")
        self.wait_until(lambda: self.eval("!document.querySelector('.tree-disconnected').hidden"), "the tree disconnected", timeout=90)
        self.assertEqual(self.eval("document.querySelector('.tree-disconnected-text').textContent"), "Disconnected from box")
        self.shot("remote-disconnected")
        self.assertTrue(self.eval(click(".tree-reconnect")))
        second = self.wait_remote_tree(["archive", "ideas.txt", "todo.md"], old_root=first)
        self.wait_until(lambda: self.eval("document.querySelector('.tree-disconnected').hidden"), "the banner gone")
        self.assertEqual(self.tab_titles(), ["todo.md"])
        self.type_into_editor("\n- bread")
        self.choose("save")
        self.wait_until(lambda: self.host_text("todo.md") == TODO + "- eggs\n- bread",
                        "the save through the new session")

        # Closed, it is the first recent entry, with the host's alias; it opens from there.
        self.choose("close_workspace")
        entry = ("(() => { const b = document.querySelector('.recent-open'); return b ?"
                 " [b.dataset.path, b.dataset.host, b.querySelector('.recent-name').textContent,"
                 " b.querySelector('.recent-path').textContent] : null; })()")
        self.assertEqual(self.wait_until(lambda: self.eval(entry), "the recent list"),
                         ["remote-recent:box:notes", "box", "notes", "notes on box"])
        self.assertEqual(self.recent()[0]["path"], "remote-recent:box:notes")
        # Closing the workspace closed its session.
        session = int(second.split(":")[1])
        self.wait_until(lambda: self.list_answer(session) == f"no remote agent session {session}", "the session closed")
        self.shot("remote-recent-list")
        self.assertTrue(self.eval(click(".recent-open")))
        third = self.wait_remote_tree(["archive", "ideas.txt", "todo.md"], old_root=second)
        self.assertNotIn(third, (first, second))
        self.shot("remote-reopened")

        # The entry outlives the app.
        self.stop()
        self.start()
        self.assertEqual(self.wait_until(lambda: self.eval(entry), "the recent list after a restart"),
                         ["remote-recent:box:notes", "box", "notes", "notes on box"])


if __name__ == "__main__":
    unittest.main()
