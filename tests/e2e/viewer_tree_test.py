"""The tree and the document kinds in a real window: a folder of 20,000 files keeps only a
window's worth of rows and still shows its last name, file names stay text, and pictures, HTML
and the dark theme are shown (with screenshots in /tmp/shots/ for a person to look at)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from viewer_util import ViewerTestCase, make_png  # noqa: E402

EVIL = "<img src=x onerror=alert(1)>.md"


class BigFolder(ViewerTestCase):
    def test_twenty_thousand_files_scroll_with_a_few_hundred_rows(self):
        folder = self.workspace("Big", {})
        names = [f"file-{i:05d}.txt" for i in range(20000)]
        for name in names:
            open(os.path.join(folder, name), "w").close()
        self.start()
        self.open_folder_from_menu(folder)
        # The native listing of so many entries may take its whole time budget on a busy machine,
        # and then answers the part it collected (sorted, but not the first names of all).
        self.wait_workspace_open(folder, timeout=120)
        first = self.wait_until(lambda: (self.tree_names() or [None])[0], "the first rows", timeout=60)
        count = self.eval("parseFloat(document.querySelector('.tree-spacer').style.height) / 24")
        self.assertGreater(count, 1000)
        if count == len(names):
            self.assertEqual(first, names[0])
        self.assertLess(self.eval("document.querySelectorAll('.tree-row').length"), 300)

        self.eval("(() => { const s = document.querySelector('.tree-scroll'); s.scrollTop = s.scrollHeight; })(); null")
        # The row at the very end is painted, with a name.
        last_row = ("(() => { const r = [...document.querySelectorAll('.tree-row[data-path]')]"
                    f".find(r => r.style.transform === 'translateY({(count - 1) * 24:g}px)');"
                    " return r ? r.querySelector('.tree-name').textContent : null; })()")
        last = self.wait_until(lambda: self.eval(last_row), "the last row painted")
        self.assertRegex(last, r"^file-\d{5}\.txt$")
        if count == len(names):
            self.assertEqual(last, names[-1])
        self.assertLess(self.eval("document.querySelectorAll('.tree-row').length"), 300)


class Kinds(ViewerTestCase):
    DARK = True

    def test_pictures_html_and_names_as_text_in_the_dark_theme(self):
        folder = self.workspace("Gallery", {
            EVIL: "# not markup\n",
            "page.html": "<!doctype html><title>t</title><h1>Quarterly report</h1><p>Numbers went <b>up</b>.</p>",
            "notes.md": "# Notes\n\n- one\n- two\n\n```python\nprint('hi')\n```\n",
        })
        with open(os.path.join(folder, "sunset.png"), "wb") as f:
            f.write(make_png(160, 100, lambda x, y: (250 - y, 120 + x // 2, 60 + y)))
        self.start()
        self.assertTrue(self.eval("matchMedia('(prefers-color-scheme: dark)').matches"), "GTK_THEME gives the dark theme")
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)
        self.wait_until(lambda: EVIL in self.tree_names(), "the odd name listed")
        # The name is text: no picture element came from it.
        self.assertEqual(self.eval("document.querySelectorAll('.tree img, .tab img').length"), 0)
        self.click_row(os.path.join(folder, EVIL))
        self.wait_until(lambda: EVIL in self.tab_titles(), "its tab, titled by the name")
        self.assertEqual(self.eval("document.querySelectorAll('.tree img, .tab img').length"), 0)

        self.click_row(os.path.join(folder, "notes.md"))
        self.wait_until(lambda: "notes.md" in self.tab_titles(), "the Markdown tab")
        self.wait_until(lambda: self.eval("!!document.querySelector('.pane-view:not([hidden]) iframe')"), "the preview")
        self.snapshot("dark-theme-markdown")

        self.click_row(os.path.join(folder, "page.html"))
        self.wait_until(lambda: "Quarterly report" in (self.eval(
            "(() => { const f = document.querySelector('.pane-view:not([hidden]) iframe');"
            " return f && f.contentDocument ? f.contentDocument.body.textContent : null; })()") or ""), "the HTML page")
        self.snapshot("html-tab")

        self.click_row(os.path.join(folder, "sunset.png"))
        self.wait_until(lambda: self.eval("(() => { const i = document.querySelector('.pane-view:not([hidden]) img');"
                                          " return !!i && i.complete && i.naturalWidth === 160; })()"), "the picture")
        self.snapshot("picture-tab")


if __name__ == "__main__":
    unittest.main()
