"""The workspace viewer in a real window: opening a folder from the menu (with the driver's
dialog answer and with the real GTK folder chooser), files handed over by the desktop, and a
workspace that another window already holds."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from viewer_util import ViewerTestCase, needs_desktop_tools, nfc, nfd  # noqa: E402

NOTES = {
    "README.md": "# Notes\n\nHello from the **workspace**.\n",
    "Zeta folder/inner.txt": "inner\n",
    "alpha docs/": "",
    nfd("한글 메모.md"): "# 한글\n",
    "b.txt": "b\n",
    "A report.html": "<h1>Report</h1>",
    ".hidden": "not listed",
}


class OpenFolder(ViewerTestCase):
    def test_open_folder_from_the_menu_claims_lists_and_remembers_it(self):
        folder = self.workspace(nfd("내 노트 Notes"), NOTES)
        self.start()
        self.wait_for("document.querySelector('.start-page h1').textContent", "Corvane")
        self.snapshot("start-page")

        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)
        # The tree shows the native listing, in its order.
        listed = [entry["name"] for entry in self.drive.call("list_files", {"path": folder})]
        self.wait_until(lambda: self.tree_names() == listed, f"tree shows {listed}")
        self.assertNotIn(".hidden", listed)

        [main] = [w for w in self.drive.call("list_corvane_windows") if w["label"] == "main"]
        self.assertEqual(nfc(main["workspace_path"]), nfc(os.path.realpath(folder)))
        recent = self.wait_until(lambda: self.recent(), "recent.json written")
        self.assertEqual(recent[0]["path"], nfc(folder))
        self.assertEqual(recent[0]["name"], nfc(os.path.basename(folder)))
        self.assertIn("lastAccessedAt", recent[0])
        # The Window menu names the window after its workspace.
        self.assertIn("✓ " + nfc(os.path.basename(folder)),
                      [nfc(label) for label in self.wait_until(self.window_menu_entries, "window entries")])

        # A cancelled dialog changes nothing.
        self.drive.shell("dialog_answer", {"cancel": True})
        self.choose("open_folder")
        self.wait_until(lambda: len(self.drive.shell("dialogs")) >= 2, "the second dialog was asked")
        self.assertEqual(self.tree_names(), listed)

    @needs_desktop_tools
    def test_a_folder_typed_into_the_real_folder_chooser_opens(self):
        folder = self.workspace("Typed Folder", {"typed.md": "# typed\n"})
        self.start()
        self.choose("open_folder")
        # The real chooser: a window of its own, titled by the page.
        chooser = self.wait_until(lambda: self.xdotool("search", "--name", "^Open Folder$").split(), "the folder chooser")
        self.xdotool("windowactivate", "--sync", chooser[0])
        # A typed "/" opens the chooser's location entry with what follows; Return chooses it.
        self.xdotool("type", "--delay", "20", folder)
        self.xdotool("key", "Return")
        self.wait_workspace_open(folder)
        self.wait_until(lambda: self.tree_names() == ["typed.md"], "the typed folder's files")


class NewWorkspace(ViewerTestCase):
    def test_the_new_workspace_form_creates_and_opens_it_and_explains_a_bad_name(self):
        parent = os.path.join(self.home, "Projects")
        os.makedirs(parent)
        self.start()
        self.eval("document.getElementById('start-new-workspace').click(); null")
        self.wait_for("(document.querySelector('.modal-title') || {}).textContent || null", "New Workspace")
        self.drive.shell("dialog_answer", {"paths": [parent]})
        self.eval("[...document.querySelectorAll('.modal button')].find(b => b.textContent === 'Choose…').click(); null")
        self.wait_for("document.querySelector('.form-path').textContent", parent)

        def create(name):
            self.eval(f"(() => {{ document.querySelector('.modal-input').value = {json.dumps(name)};"
                      " [...document.querySelectorAll('.modal button')].find(b => b.textContent === 'Create').click(); })(); null")

        create("a/b")
        self.wait_for("(document.querySelector('.modal-error') || {}).textContent || null",
                      "name must not contain path separators")
        create("  Field Notes  ")
        created = os.path.join(parent, "Field Notes")
        self.wait_workspace_open(created)
        self.assertTrue(os.path.isfile(os.path.join(created, ".corvane", "workspace.json")))
        self.assertEqual(self.recent()[0]["path"], created)


class DesktopPaths(ViewerTestCase):
    def test_a_markdown_file_from_the_desktop_opens_in_a_tab(self):
        folder = self.workspace("Desk", NOTES)
        readme = os.path.join(folder, "README.md")
        self.start()
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)
        self.drive.shell("open_urls", {"urls": ["file://" + readme.replace(" ", "%20")]})
        self.wait_until(lambda: self.tab_titles() == ["README.md"], "a README.md tab")
        self.wait_until(lambda: "✓ README.md" in self.window_menu_entries(), "the Window menu lists the active tab")
        # The preview shows the document (inside its own frame).
        self.wait_until(lambda: "Hello from the" in (self.eval(
            "(() => { const f = document.querySelector('.pane-view:not([hidden]) iframe');"
            " return f && f.contentDocument ? f.contentDocument.body.textContent : null; })()") or ""),
            "the rendered Markdown")
        time.sleep(0.5)  # the preview's fonts settle before the picture is taken
        self.snapshot("tree-with-markdown-tab")

    def test_a_path_that_is_gone_is_named_and_the_rest_still_open(self):
        folder = self.workspace("Desk", {"keep.txt": "kept\n"})
        gone = os.path.join(self.root, "gone away.md")
        self.start()
        self.drive.shell("open_urls", {"urls": ["file://" + gone.replace(" ", "%20"),
                                                "file://" + os.path.join(folder, "keep.txt")]})
        self.wait_until(lambda: any(gone in n for n in self.notices()), "a notice naming the missing path")
        self.wait_until(lambda: self.tab_titles() == ["keep.txt"], "the existing file still opens")
        # The queue was drained by the page.
        self.assertEqual(self.drive.call("take_pending_open_paths"), [])


class Claims(ViewerTestCase):
    def test_a_workspace_open_in_another_window_is_refused_and_this_window_stays(self):
        folder = self.workspace("Shared", {"a.md": "# a\n"})
        self.start()
        self.drive.call("open_workspace_in_new_window", {"workspacePath": folder})
        other = self.wait_until(lambda: [w["label"] for w in self.drive.call("list_corvane_windows")
                                         if w["workspace_path"] and w["label"] != "main"], "the other window holds it")[0]
        # The new window takes the focus when it has loaded; on a busy machine that can come after
        # a focus request made too early, and the menu would then act in the holder itself.
        self.wait_until(lambda: folder in (self.eval("(document.querySelector('.sidebar-title') || {}).title || ''",
                                                     label=other) or ""), "the other window shows the workspace")
        # It shows the workspace before it reveals itself, and the reveal raises it.
        self.assertTrue(self.drive.wait_events("corvane:new-window-ready", 1, timeout=45,
                                               where=lambda e: e["payload"] == other), "the other window revealed")
        # The menu acts in the focused window: this one, again.
        self.drive.shell("focus", {"label": "main"})
        self.wait_until(lambda: self.eval("document.hasFocus()") and
                        [w["label"] for w in self.drive.shell("windows") if w.get("focused")] == ["main"],
                        "main has the focus")
        self.watch_notices()  # a notice lasts seconds; a busy machine's polls may come later
        self.open_folder_from_menu(folder)
        text = f"workspace already open in window: {other}"
        self.wait_until(lambda: text in self.seen_notices(), "the refusal names the holder", timeout=60)
        self.assertTrue(self.eval("!!document.querySelector('.start-page')"))
        [main] = [w for w in self.drive.call("list_corvane_windows") if w["label"] == "main"]
        self.assertIsNone(main["workspace_path"])


if __name__ == "__main__":
    unittest.main()
