"""The workspace record in a real window: tabs and zoom saved to "workspace.json" and brought
back after a restart, with the members other features own kept as they were."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from viewer_util import ViewerTestCase  # noqa: E402


class Restore(ViewerTestCase):
    def record(self, folder):
        with open(os.path.join(folder, ".corvane", "workspace.json")) as f:
            return json.load(f)

    def test_tabs_and_zoom_come_back_after_a_restart(self):
        folder = self.workspace("Kept Space", {"a.md": "# A\n", "docs/b.txt": "b\n", ".corvane/": ""})
        # A member this page does not own, written by some other feature.
        with open(os.path.join(folder, ".corvane", "workspace.json"), "w") as f:
            json.dump({"schema_version": 1, "tabs": [], "out_of_workspace_tabs": [], "ai_threads": [],
                       "region_captures": [], "theme": "paper",
                       "terminal": {"position": "right", "height": 200, "width": 300, "tab_counter": 1, "tabs": []}}, f)
        outside = os.path.join(self.root, "outside.log")
        with open(outside, "w") as f:
            f.write("from outside\n")

        self.start()
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)
        self.click_row(os.path.join(folder, "a.md"))
        self.drive.shell("open_urls", {"urls": ["file://" + outside]})
        self.wait_until(lambda: self.tab_titles() == ["a.md", "outside.log"], "two tabs")
        self.choose("zoom_in")
        self.choose("zoom_in")
        self.wait_for("document.querySelector('.status-zoom').textContent", "120%")
        saved = self.wait_until(lambda: (lambda r: r if r.get("viewer", {}).get("zoom_override") == 120 and
                                         len(r["tabs"]) == 1 else None)(self.record(folder)), "the record saved")
        self.assertEqual([(t["rel_path"], t["type"], t["active"]) for t in saved["tabs"]], [("a.md", "md", False)])
        self.assertEqual([(t["abs_path"], t["active"]) for t in saved["out_of_workspace_tabs"]], [(outside, True)])
        self.assertEqual(saved["theme"], "paper")
        self.assertEqual(saved["terminal"]["position"], "right")
        self.assertIn("last_accessed_at", saved)
        self.stop()

        # The next start reopens the last workspace as it was left.
        self.start()
        self.wait_workspace_open(folder)
        self.wait_until(lambda: self.tab_titles() == ["a.md", "outside.log"], "the tabs restored")
        self.wait_for("document.querySelector('.tab.active .tab-title').textContent", "outside.log")
        self.wait_for("document.querySelector('.status-zoom').textContent", "120%")
        self.wait_until(lambda: "from outside" in (self.editor_text() or ""), "the active tab's text")

        # Closing the workspace leaves the start page, which lists it with its tabs.
        self.choose("close_workspace")
        self.wait_for("[...document.querySelectorAll('.recent-name')].map(n => n.textContent)", ["Kept Space"])
        self.assertEqual(self.eval("document.querySelector('.recent-meta').textContent.split(' · ').pop()"), "2 tabs")
        self.snapshot("start-page-with-recent")
        [main] = [w for w in self.drive.call("list_corvane_windows") if w["label"] == "main"]
        self.assertIsNone(main["workspace_path"])

    def reopens_a_tab_opened_just_before(self, quit):
        folder = self.workspace("Quick Quit", {"a.md": "# A\n", ".corvane/": ""})
        self.start()
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)
        # The tab opens and the app is told to end at once, well inside the half second after
        # which the record's delayed save would have written it.
        opened = self.drive.shell("eval", {"label": "main", "async": True, "script": (
            "const row = [...document.querySelectorAll('.tree-row[data-path]')]"
            f".find(r => r.dataset.path === {json.dumps(os.path.join(folder, 'a.md'))});"
            " row.querySelector('.tree-name').click();"
            " for (let i = 0; i < 1200; i++) {"
            "   if ([...document.querySelectorAll('.tab .tab-title')].some(t => t.textContent === 'a.md')) return true;"
            "   await new Promise(r => setTimeout(r, 25)); }"
            " return false;")})
        self.assertTrue(opened, "the tab did not open")
        quit()
        self.assertEqual([t["rel_path"] for t in self.record(folder)["tabs"]], ["a.md"])

        self.start()
        self.wait_workspace_open(folder)
        self.wait_until(lambda: self.tab_titles() == ["a.md"], "the tab restored")

    def test_a_tab_opened_just_before_the_app_is_told_to_end_comes_back(self):
        # As the tray's Quit and the end of the driver's input do.
        self.reopens_a_tab_opened_just_before(self.stop)

    def test_a_tab_opened_just_before_the_menus_quit_comes_back(self):
        # The window's Quit closes the last window, and the app ends with it.
        def quit():
            self.choose("quit_app")
            self.wait_until(lambda: not json.loads(self.drive.run("status").stdout)["app_running"], "the app ended by itself")
            self.stop()
        self.reopens_a_tab_opened_just_before(quit)

    def restores_in_order(self, count, active):
        names = [f"{n:02d}.md" for n in range(1, count + 1)]
        folder = self.workspace(f"Ordered {count}", {**{name: f"# {name}\n" for name in names}, ".corvane/": ""})
        with open(os.path.join(folder, ".corvane", "workspace.json"), "w") as f:
            json.dump({"schema_version": 1, "out_of_workspace_tabs": [],
                       "tabs": [{"rel_path": name, "type": "md", "active": i == active} for i, name in enumerate(names)]}, f)
        self.start()
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)
        self.wait_until(lambda: len(self.tab_titles()) == count, f"{count} tabs restored")
        self.assertEqual(self.tab_titles(), names)
        self.wait_for("document.querySelector('.tab.active .tab-title').textContent", names[active])
        self.snapshot(f"restored-{count}-tabs")

    def test_seven_tabs_come_back_in_their_saved_order(self):
        self.restores_in_order(7, 4)

    def test_eleven_tabs_come_back_in_their_saved_order(self):
        self.restores_in_order(11, 0)

if __name__ == "__main__":
    unittest.main()
