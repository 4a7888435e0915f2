"""Every command kind an agent sends, through the real bridge into the real window, checked for
what it did there."""

import glob
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import CommandFailed  # noqa: E402
from link_bridge import COMMAND_KINDS, PREVIEW_DOC, LinkCase, read  # noqa: E402
from link_sdk_session import ToolSession  # noqa: E402


class CommandKinds(LinkCase):
    def test_every_command_kind_acts_in_the_window(self):
        self.open_workspace()
        b = self.bridge
        checked = set()

        def row(kind):
            checked.add(kind)

        # open_file: a relative path is the workspace's; a right-pane file does not take the focus.
        row("open_file")
        self.open_and_wait("lines.txt")
        b.cmd("open_file", {"path": self.path("notes.md"), "position": "right_pane"})
        self.wait_for("document.querySelector('.panes').classList.contains('dual')", True)
        self.wait_for("(document.querySelector('.tab.in-other-pane .tab-title') || {}).textContent", "notes.md")
        self.assertEqual(self.active_title(), "lines.txt")

        row("set_view_mode")
        b.cmd("set_view_mode", {"mode": "source"})
        self.wait_for("document.querySelector('.mode-button.on').dataset.mode", "source")
        b.cmd("set_view_mode", {"mode": "gallery"})
        b.cmd("set_view_mode", {"mode": "preview"})
        self.wait_for("document.querySelector('.mode-button.on').dataset.mode", "preview")

        row("set_dual_view")
        b.cmd("set_dual_view", {"left_path": "other.txt", "right_path": self.path("page.html")})
        self.wait_for("(document.querySelector('.tab.in-other-pane .tab-title') || {}).textContent", "page.html")
        self.wait_until(lambda: self.active_title() == "other.txt", "the left file active")
        b.cmd("set_view_mode", {"mode": "preview"})
        self.wait_for("document.querySelector('.panes').classList.contains('dual')", False)

        row("show_toast")
        b.cmd("show_toast", {"message": "<b>from</b> the agent", "duration_ms": 60000})
        self.wait_until(lambda: "<b>from</b> the agent" in self.notices(), "the toast, as text")
        b.cmd("show_toast", {"message": 42})
        self.wait_until(lambda: "42" in self.notices(), "a number shown as its text")

        # create_file: only inside the workspace, a backup of what it replaces, opened unless told.
        row("create_file")
        b.cmd("create_file", {"path": "fresh.txt", "content": "fresh", "open": False})
        self.wait_until(lambda: os.path.exists(self.path("fresh.txt")), "fresh.txt written")
        self.assertEqual(read(self.path("fresh.txt")), "fresh")
        outside = os.path.join(os.path.dirname(self.ws), "outside.txt")
        b.cmd("create_file", {"path": "../outside.txt", "content": "escaped"})
        b.cmd("create_file", {"path": outside, "content": "escaped"})
        # A folder link inside the workspace leading out of it.
        # Inside the temporary folder, where the window may write, so only the workspace rule stops it.
        elsewhere = os.path.join(self.drive.env["TMPDIR"], "elsewhere")
        os.makedirs(elsewhere)
        os.symlink(elsewhere, self.path("linked"))
        b.cmd("create_file", {"path": "linked/escaped.txt", "content": "escaped"})
        b.cmd("create_file", {"path": "other.txt", "content": "replaced"})
        self.wait_until(lambda: read(self.path("other.txt")) == "replaced", "other.txt replaced")
        backups = glob.glob(os.path.join(self.home, ".corvane-backup", "*", "other.txt.*.predisk"))
        self.assertEqual(len(backups), 1, backups)
        self.assertEqual(read(backups[0]), "needle here\nand none\n")
        self.assertNotIn("fresh.txt", self.tab_titles())

        row("focus_tab")
        b.cmd("focus_tab", {"id": self.tab_id("notes.md")})
        self.wait_until(lambda: self.active_title() == "notes.md", "notes.md focused")
        b.cmd("focus_tab", {"id": "no-such-tab"})

        row("close_tab")
        b.cmd("close_tab", {"id": self.tab_id("page.html")})
        self.wait_until(lambda: "page.html" not in self.tab_titles(), "page.html closed")
        b.cmd("close_tab", {"id": None})
        self.wait_until(lambda: "notes.md" not in self.tab_titles(), "the active tab closed")

        row("zoom")
        zoom = "document.querySelector('.status-zoom').textContent"
        for level, shown in ((1.5, "150%"), (1.55, "160%"), (0, "160%"), (5, "200%"), (0.1, "50%"), (1, "100%")):
            b.cmd("zoom", {"level": level})
            b.cmd("show_toast", {"message": f"zoom {level} sent"})
            self.wait_until(lambda: f"zoom {level} sent" in self.notices(), "the zoom handled")
            self.wait_for(zoom, shown)

        # jump_to_line: the file's editor shows the line, the caret at its start; the agent's text
        # goes in at the caret.
        row("jump_to_line")
        b.cmd("jump_to_line", {"file": "lines.txt", "line": 2.7})
        self.wait_until(lambda: self.active_title() == "lines.txt", "lines.txt active")
        self.wait_for("(document.querySelector('.pane:not([hidden]) .cm-activeLine') || {}).textContent", "line two")

        row("insert_at_selection")
        b.cmd("insert_at_selection", {"html": "AGENT "})
        self.wait_until(lambda: (self.editor_text() or "").startswith("line one\nAGENT line two"), "inserted at the caret")
        self.wait_for("!!document.querySelector('.tab.active.modified')", True)

        row("replace_in_active")
        b.cmd("replace_in_active", {"find": "line", "replace": "row", "all": False})
        self.wait_until(lambda: self.editor_text().startswith("row one\nAGENT line two"), "only the first replaced")
        b.cmd("replace_in_active", {"find": "line", "replace": "row"})
        self.wait_until(lambda: "line" not in self.editor_text(), "every occurrence replaced")
        self.assertEqual(self.editor_text().split("\n")[:3], ["row one", "AGENT row two", "row three"])

        row("scroll_to")
        b.cmd("scroll_to", {"file": "long.md", "anchor": "#end"})
        self.wait_until(lambda: self.eval(f"(() => {{ const d = {PREVIEW_DOC}; return !!d && !!d.getElementById('end')"
                                          " && d.scrollingElement.scrollTop > 200; })()"), "scrolled to the end")

        row("highlight_element")
        b.cmd("highlight_element", {"selector": "h1", "duration_ms": 60000})
        self.wait_until(lambda: self.eval(f"(() => {{ const d = {PREVIEW_DOC}; const h = d && d.querySelector('h1');"
                                          " return !!h && ['3px', 'solid', 'oklch(0.78 0.16 65)'].every(p => h.style.outline.includes(p))"
                                          " && h.style.boxShadow.includes('6px'); })()"),
                        "the heading outlined")
        self.shot("highlighted_element")

        # The paint overlay and the PDF placeholders answer to their own modules; here they must
        # at least reach the page without breaking it.
        for kind, args in (("pdf_highlight_add", {"file": "x.pdf", "page": 1}), ("pdf_highlight_clear", {}),
                           ("paint_enable", {}), ("sketch_set_color", {"color": "#ff0000"}),
                           ("sketch_set_stroke", {"width": 4}),
                           ("sketch_add_shape", {"kind": "rect", "x": 10, "y": 10, "w": 50, "h": 40}),
                           ("sketch_undo", {}), ("sketch_redo", {}), ("paint_disable", {})):
            row(kind)
            b.cmd(kind, args)
        self.wait_until(lambda: any("PDF highlight via MCP" in n for n in self.notices()), "the PDF placeholder")

        row("present_mode_toggle")
        b.cmd("present_mode_toggle", {})
        row("open_browser")
        b.cmd("open_browser", {})
        row("open_url")
        b.cmd("open_url", {"url": "https://example.com/"})
        row("export_active")
        b.cmd("export_active", {"format": "bogus"})

        # The terminal: the agent's paste reaches the live session and comes back in its text.
        row("terminal_paste_active")
        self.eval("window.__corvane_emit('menu-event', 'toggle_terminal'); null")
        self.wait_until(lambda: self.eval("!!document.querySelector('#terminal-panel .terminal-tab[data-session]"
                                          ":not([data-session=\"\"])')"), "a terminal session")
        self.wait_until(lambda: "error" not in b.value("terminal_buffer_get"), "the live session")
        b.cmd("terminal_paste_active", {"text": 7})
        b.cmd("terminal_paste_active", {"text": "echo agent-$((40+2))"})
        self.wait_until(lambda: "echo agent-$((40+2))" in b.value("terminal_buffer_get").get("text", ""),
                        "the pasted text in the session")
        self.assertNotIn("echo 7", b.value("terminal_buffer_get")["text"])

        # Last, as each may take the focus to a new window.
        dialogs = len(self.drive.shell("dialogs"))
        self.drive.shell("dialog_answer", {"cancel": True})
        row("export_active")
        b.cmd("export_active", {"format": "md"})
        self.wait_until(lambda: len(self.drive.shell("dialogs")) > dialogs, "the export asked where to save")
        row("new_window")
        before = {w["label"] for w in self.drive.call("list_corvane_windows")}
        b.cmd("new_window", {})
        added = self.wait_until(lambda: {w["label"] for w in self.drive.call("list_corvane_windows")} - before,
                                "a new window")
        # The new window's page reveals it once it has started, and the reveal raises it: had it
        # come after the focus below, the print would go to the new window.
        [label] = added
        self.assertTrue(self.drive.wait_events("corvane:new-window-ready", 1, timeout=150,
                                               where=lambda e: e["payload"] == label), "the new window revealed")
        # The new window may come forward after a first request to focus the old one: ask again
        # until the old one holds the focus.
        def main_focused():
            self.drive.call("focus_window", {"label": "main"})
            return [w for w in self.drive.call("list_corvane_windows") if w["label"] == "main"][0]["is_focused"]
        self.wait_until(main_focused, "the first window focused again")
        row("print_active")
        b.cmd("print_active", {})
        # A new web view on a machine busy with other real-window checks can take minutes.
        self.wait_for("!!document.body", True, timeout=150, label="print-window")
        self.assertEqual(sorted(checked), sorted(COMMAND_KINDS))
        # Long after they were sent, the refused files are still nowhere.
        self.assertEqual((os.path.exists(outside), os.listdir(elsewhere)), (False, []))

    def test_create_file_makes_the_folders_it_needs_through_the_sdk_client(self):
        self.open_workspace()
        session = ToolSession(self.home)
        self.addCleanup(session.close)
        queued = {"kind": "create_file", "queued": True}

        self.assertEqual(json.loads(session.text("corvane_create_file", {"path": "notes/plan.md", "content": "# Plan\n"})),
                         queued)
        self.wait_until(lambda: os.path.isfile(self.path("notes/plan.md")), "notes/plan.md written")
        self.assertEqual(read(self.path("notes/plan.md")), "# Plan\n")
        self.wait_until(lambda: self.active_title() == "plan.md", "the new file open")
        # The tree shows the new folder, and the new file inside it.
        self.wait_until(lambda: "notes" in self.tree_names(), "the new folder in the tree",
                        diagnose=lambda: self.tree_names())
        self.click_row(self.path("notes"))
        self.wait_until(lambda: "plan.md" in self.tree_names(), "the new file in the tree",
                        diagnose=lambda: self.tree_names())
        self.shot("create_file_new_folder")

        self.assertEqual(json.loads(session.text("corvane_create_file", {
            "path": self.path("plans/2026/q1/goals.md"), "content": "goals", "open": False})), queued)
        self.wait_until(lambda: os.path.isfile(self.path("plans/2026/q1/goals.md")), "three new folders deep")
        self.assertEqual(read(self.path("plans/2026/q1/goals.md")), "goals")

        # A folder link inside the workspace leading out of it, into the temporary folder where the
        # window may write: the agent's server refuses, the page refuses, and the page's folder
        # maker refuses when asked directly; nothing is made there.
        elsewhere = os.path.join(self.drive.env["TMPDIR"], "elsewhere")
        os.makedirs(elsewhere)
        os.symlink(elsewhere, self.path("linked"))
        refused = session.text("corvane_create_file", {"path": "linked/new/escaped.md", "content": "escaped"})
        self.assertIn("is outside the current workspace", refused)
        self.bridge.cmd("create_file", {"path": "linked/new/escaped.md", "content": "escaped"})
        with self.assertRaises(CommandFailed) as made:
            self.drive.call("create_folders_in_workspace", {"path": self.path("linked/new")})
        self.assertEqual(made.exception.text, f"refused: {os.path.realpath(elsewhere)} is outside the current workspace. "
                         "Open the file in Corvane Pro first or pass a path under the workspace root.")
        # A later file is written, so the page has handled the refused one before it.
        self.bridge.cmd("create_file", {"path": "after/done.md", "content": "done", "open": False})
        self.wait_until(lambda: os.path.isfile(self.path("after/done.md")), "the file sent after the refused one")
        self.assertEqual(os.listdir(elsewhere), [])


if __name__ == "__main__":
    unittest.main()
