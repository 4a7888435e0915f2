"""A window whose page's web process ends, in the real GTK window under Xvfb: the web process is
killed as a crash would end it, and the page comes back with its workspace, its tabs and a notice
that says what happened; when it ends again soon after, the window shows a message with a Reload
button instead of loading the page over and over, and the button brings the page back."""

import json
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from viewer_util import ViewerTestCase  # noqa: E402

RECOVERED = "This window's page stopped unexpectedly and was loaded again."
# In the interface language the settings name (Korean here), read by the message itself.
STOPPED_AGAIN_KO = ("이 윈도우의 페이지가 또 멈췄습니다.", "다시 불러오기")
FILES = ["a.md", "b.md", "c.md"]


class PageRecovery(ViewerTestCase):
    def record_tabs(self, folder):
        try:
            with open(os.path.join(folder, ".corvane", "workspace.json")) as f:
                record = json.load(f)
        except (OSError, ValueError):
            return None
        return [(t["rel_path"], t["active"]) for t in record.get("tabs", [])]

    def kill_page(self):
        pid = self.drive.shell("web_process", {"label": "main"})["pid"]
        self.assertNotEqual(pid, os.getpid())
        with open(f"/proc/{pid}/comm") as f:
            self.assertTrue(f.read().startswith("WebKitWebProces"), f"{pid} is no web process")
        os.kill(pid, signal.SIGKILL)
        return pid

    def page_back(self):
        """Waits for the page to have started again, its notices watched from the start."""
        self.wait_for("document.getElementById('app')?.dataset.ready || null", "true", timeout=90)

    def test_a_killed_page_comes_back_with_its_tabs_and_says_so(self):
        folder = self.workspace("Crashing", {name: f"# {name}\n" for name in FILES})
        self.start()
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)
        for name in FILES:
            self.click_row(os.path.join(folder, name))
        self.wait_until(lambda: self.tab_titles() == FILES, "three tabs")
        self.click_row(os.path.join(folder, "b.md"))
        self.wait_until(lambda: self.record_tabs(folder) == [("a.md", False), ("b.md", True), ("c.md", False)],
                        "the tabs saved")
        self.eval("window.__before = true; null")

        first = self.kill_page()
        # The page is a new one (the old one's globals are gone) that reopened the workspace.
        self.wait_until(lambda: self.eval("window.__before === undefined && document.getElementById('app')?.dataset.ready === 'true'"),
                        "the page loaded again", timeout=90)
        self.wait_workspace_open(folder)
        self.wait_until(lambda: self.tab_titles() == FILES, "the tabs restored")
        self.wait_for("document.querySelector('.tab.active .tab-title').textContent", "b.md")
        self.wait_until(lambda: RECOVERED in self.notices(), "the notice")
        self.assertNotIn("recovered", self.eval("location.search"))
        self.snapshot("page-recovered")

        # Again at once: no loop of reloads, but a message with a Reload button, in the language
        # the settings give.
        self.eval("(() => { const s = JSON.parse(localStorage.getItem('corvane.settings') || '{}'); s.language = 'ko';"
                  " localStorage.setItem('corvane.settings', JSON.stringify(s)); })(); null")
        second = self.kill_page()
        self.assertNotEqual(first, second)
        self.wait_for("document.getElementById('page-stopped-message')?.textContent || null", STOPPED_AGAIN_KO[0], timeout=90)
        self.assertEqual(self.eval("document.getElementById('page-stopped-reload').textContent"), STOPPED_AGAIN_KO[1])
        self.assertIsNone(self.eval("document.getElementById('app')"))
        self.snapshot("page-stopped-again")
        self.eval("document.getElementById('page-stopped-reload').click(); null")
        self.page_back()
        self.wait_workspace_open(folder)
        self.wait_until(lambda: self.tab_titles() == FILES, "the tabs restored after Reload")
        self.wait_for("document.querySelector('.tab.active .tab-title').textContent", "b.md")

    def test_the_web_process_of_another_window_is_not_the_main_ones(self):
        self.start()
        self.drive.call("tray_popover_hide")
        self.drive.shell("tray_click", {"button": "left"})
        self.wait_until(lambda: any(w["label"] == "tray-popover" for w in self.drive.shell("windows")), "the tray card")
        self.wait_for("document.getElementById('app')?.dataset.ready || null", "true", label="tray-popover", timeout=90)
        main = self.drive.shell("web_process", {"label": "main"})["pid"]
        card = self.drive.shell("web_process", {"label": "tray-popover"})["pid"]
        self.assertNotEqual(main, card)
        # Killing the card's process leaves the main page as it was.
        self.eval("window.__before = true; null")
        os.kill(card, signal.SIGKILL)
        self.wait_for("document.getElementById('app')?.dataset.ready || null", "true", label="tray-popover", timeout=90)
        self.assertTrue(self.eval("window.__before === true"))


if __name__ == "__main__":
    unittest.main()
