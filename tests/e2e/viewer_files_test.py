"""File operations from the tree in a real window: new folder with inline rename, duplicate,
delete to the trash after a confirmation that names the count, moving by drag and drop (the
open tab follows), and copy and paste through the system clipboard."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from viewer_util import ViewerTestCase  # noqa: E402


def row(path):
    return f"[...document.querySelectorAll('.tree-row[data-path]')].find(r => r.dataset.path === {json.dumps(path)})"


class FileOperations(ViewerTestCase):
    def setUp(self):
        super().setUp()
        self.folder = self.workspace("Ops", {"a.md": "# a\n", "b.txt": "b\n", "sub/inner.txt": "i\n"})
        self.start()
        self.open_folder_from_menu(self.folder)
        self.wait_workspace_open(self.folder)
        self.wait_until(lambda: self.tree_names() == ["sub", "a.md", "b.txt"], "the listing")

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def context_menu(self, path=None):
        target = row(path) if path else "document.querySelector('.tree-scroll')"
        self.eval(f"(() => {{ const t = {target}; const r = t.getBoundingClientRect();"
                  " t.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true,"
                  " clientX: r.left + 20, clientY: r.top + 8})); })(); null")
        return self.wait_until(lambda: self.eval(
            "[...document.querySelectorAll('.context-menu .context-item')].map(b => b.textContent + (b.disabled ? ' (off)' : ''))"),
            "the context menu")

    def menu_item(self, label):
        self.assertTrue(self.eval("(() => { const b = [...document.querySelectorAll('.context-menu .context-item')]"
                                  f".find(b => b.textContent === {json.dumps(label)}); if (!b) return false; b.click(); return true; }})()"),
                        f"no context item {label}")

    def test_new_folder_is_named_in_place(self):
        items = self.context_menu()
        self.assertIn("New Folder", items)
        self.menu_item("New Folder")
        self.wait_until(lambda: self.eval("document.activeElement && document.activeElement.classList.contains('tree-rename')"),
                        "the name field")
        self.eval("(() => { const i = document.activeElement; i.value = 'Reports 2026';"
                  " i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); })(); null")
        self.wait_until(lambda: os.path.isdir(self.path("Reports 2026")), "the renamed folder on disk")
        self.assertFalse(os.path.exists(self.path("New Folder")))
        self.wait_until(lambda: "Reports 2026" in self.tree_names(), "the new name in the tree")

    def test_duplicate_and_delete_two_items_after_naming_the_count(self):
        self.context_menu(self.path("a.md"))
        self.menu_item("Duplicate")
        self.wait_until(lambda: os.path.exists(self.path("a (copy).md")), "the copy on disk")
        self.wait_until(lambda: "a (copy).md" in self.tree_names(), "the copy in the tree")

        self.click_row(self.path("b.txt"))
        self.eval(f"{row(self.path('a (copy).md'))}.dispatchEvent(new MouseEvent('click', {{bubbles: true, ctrlKey: true}})); null")
        self.eval("(() => { const s = document.querySelector('.tree-scroll'); s.focus();"
                  " s.dispatchEvent(new KeyboardEvent('keydown', {key: 'Delete', bubbles: true, cancelable: true})); })(); null")
        self.wait_for("(document.querySelector('.modal-message') || {}).textContent || null", "Move 2 items to the Trash?")
        self.eval("document.querySelector('.modal button.danger').click(); null")
        self.wait_until(lambda: not os.path.exists(self.path("b.txt")) and not os.path.exists(self.path("a (copy).md")),
                        "both gone from the folder")
        trash = os.path.join(self.home, ".local", "share", "Trash", "files")
        self.assertEqual(sorted(os.listdir(trash)), ["a (copy).md", "b.txt"])
        self.wait_until(lambda: self.tree_names() == ["sub", "a.md"], "the tree without them")

    def test_dragging_a_file_onto_a_folder_moves_it_and_its_tab_follows(self):
        self.click_row(self.path("a.md"))
        self.wait_until(lambda: self.tab_titles() == ["a.md"], "a.md open")
        # The events a drag makes, each aimed at the row under the pointer at that moment.
        self.eval("(() => { const dt = new DataTransfer();"
                  f" {row(self.path('a.md'))}.dispatchEvent(new DragEvent('dragstart', {{bubbles: true, dataTransfer: dt}}));"
                  f" {row(self.path('sub'))}.dispatchEvent(new DragEvent('dragover', {{bubbles: true, cancelable: true, dataTransfer: dt}}));"
                  f" {row(self.path('sub'))}.dispatchEvent(new DragEvent('drop', {{bubbles: true, cancelable: true, dataTransfer: dt}})); }})(); null")
        self.wait_until(lambda: os.path.exists(self.path("sub", "a.md")), "moved into sub")
        self.assertFalse(os.path.exists(self.path("a.md")))
        self.wait_for("document.querySelector('.tab.active').title", self.path("sub", "a.md"))

    def test_rename_active_renames_the_file_and_its_tab(self):
        self.click_row(self.path("b.txt"))
        self.wait_until(lambda: self.tab_titles() == ["b.txt"], "b.txt open")
        self.choose("rename_active")
        self.wait_for("(document.querySelector('.modal-title') || {}).textContent || null", "Rename b.txt")
        self.eval("(() => { const i = document.querySelector('.modal-input'); i.value = 'beta notes.txt';"
                  " i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); })(); null")
        self.wait_until(lambda: os.path.exists(self.path("beta notes.txt")), "renamed on disk")
        self.wait_until(lambda: self.tab_titles() == ["beta notes.txt"], "the tab follows")
        self.wait_until(lambda: "beta notes.txt" in self.tree_names(), "the tree follows")

    def test_copy_and_paste_through_the_clipboard(self):
        self.click_row(self.path("b.txt"))
        self.eval("document.querySelector('.tree-scroll').focus(); document.execCommand('copy'); null")
        items = self.wait_until(lambda: (lambda i: i if "Paste" in i else None)(self.context_menu(self.path("sub"))),
                                "Paste offered")
        self.assertIn("Paste", items)
        self.menu_item("Paste")
        self.wait_until(lambda: os.path.exists(self.path("sub", "b.txt")), "pasted into sub")
        self.assertTrue(os.path.exists(self.path("b.txt")), "a copy, not a move")


if __name__ == "__main__":
    unittest.main()
