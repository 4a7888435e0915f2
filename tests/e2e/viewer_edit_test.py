"""Editing and saving in the real window, and files that change on disk: the modified mark in
the tab and the Window menu, the backup copy a save leaves, a file another program appended to,
a modified tab that is offered the disk's version instead of losing the edit, and new files in
an expanded folder."""

import glob
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from viewer_util import ViewerTestCase  # noqa: E402


def read(path):
    with open(path) as f:
        return f.read()


class Editing(ViewerTestCase):
    def open_workspace_with(self, files):
        folder = self.workspace("Edit Space", files)
        self.start()
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)
        return folder

    def open_in_tab(self, path, source=False):
        self.wait_until(lambda: os.path.basename(path) in self.tree_names(), f"{path} in the tree")
        self.click_row(path)
        self.wait_until(lambda: os.path.basename(path) in self.tab_titles(), "its tab")
        if source:
            self.choose("view_source")
        self.wait_until(lambda: self.editor_text() is not None, "the document's editor")

    def test_an_edit_marks_the_tab_and_save_writes_it_with_a_backup(self):
        folder = self.open_workspace_with({"notes.txt": "first line\n"})
        notes = os.path.join(folder, "notes.txt")
        self.open_in_tab(notes)
        self.wait_until(lambda: self.editor_text().startswith("first line"), "the file's text")

        self.type_into_editor("added by hand")
        self.wait_until(lambda: "✓ notes.txt •" in self.window_menu_entries(), "the Window menu marks it modified")
        self.assertTrue(self.eval("document.querySelector('.tab.active').classList.contains('modified')"))
        # Nothing reaches the disk before the save.
        with open(notes) as f:
            self.assertEqual(f.read(), "first line\n")

        self.choose("save")
        self.wait_until(lambda: "✓ notes.txt" in self.window_menu_entries(), "the modified mark goes")
        with open(notes) as f:
            self.assertEqual(f.read(), "first line\nadded by hand")
        [backup] = glob.glob(os.path.join(self.home, ".corvane-backup", "*", "notes.txt.*.predisk"))
        self.assertRegex(os.path.basename(backup), r"^notes\.txt\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.predisk$")
        with open(backup) as f:
            self.assertEqual(f.read(), "first line\n")

    def test_a_file_appended_by_another_program_shows_the_new_text(self):
        folder = self.open_workspace_with({"log.txt": "one\n"})
        log = os.path.join(folder, "log.txt")
        self.open_in_tab(log)
        self.wait_until(lambda: self.editor_text().startswith("one"), "the first line")
        with open(log, "a") as f:
            f.write("two\n")
        self.wait_until(lambda: "two" in self.editor_text(), "the appended line")
        self.assertNotIn("•", "".join(self.window_menu_entries()))

    def test_a_modified_tab_keeps_its_edit_when_the_file_changes_on_disk(self):
        folder = self.open_workspace_with({"draft.md": "# Draft\n"})
        draft = os.path.join(folder, "draft.md")
        self.open_in_tab(draft, source=True)
        self.wait_until(lambda: (self.editor_text() or "").startswith("# Draft"), "the draft in the editor")
        self.type_into_editor("my words")
        self.wait_until(lambda: "✓ draft.md •" in self.window_menu_entries(), "modified")
        with open(draft, "w") as f:
            f.write("# Draft\nfrom elsewhere\n")
        self.wait_until(lambda: self.eval("!document.querySelector('.changed-bar').hidden"), "the changed-on-disk bar")
        self.assertIn("my words", self.editor_text())
        self.snapshot("changed-on-disk-bar")
        # Keeping the edit and saving writes it; the other program's text is in the backup.
        self.eval("document.querySelector('.changed-keep').click(); null")
        self.wait_until(lambda: self.eval("document.querySelector('.changed-bar').hidden"), "the bar closes")
        self.choose("save")
        self.wait_until(lambda: "my words" in read(draft), "the kept edit on disk")
        [backup] = glob.glob(os.path.join(self.home, ".corvane-backup", "*", "draft.md.*.predisk"))
        with open(backup) as f:
            self.assertEqual(f.read(), "# Draft\nfrom elsewhere\n")

    def test_a_file_created_in_an_expanded_folder_appears_in_the_tree(self):
        folder = self.open_workspace_with({"sub/first.md": "# 1\n", "top.md": "# top\n"})
        sub = os.path.join(folder, "sub")
        self.wait_until(lambda: "sub" in self.tree_names(), "the sub-folder")
        self.click_row(sub)
        self.wait_until(lambda: "first.md" in self.tree_names(), "the sub-folder's listing")
        with open(os.path.join(sub, "second.md"), "w") as f:
            f.write("# 2\n")
        self.wait_until(lambda: self.tree_names() == ["sub", "first.md", "second.md", "top.md"], "the new file in the tree")


if __name__ == "__main__":
    unittest.main()
