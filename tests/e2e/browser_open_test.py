"""An agent opens the browser panel and sends it addresses through the real bridge into the real
window: the panel opens by itself, starts the agent browser on the address (a headless Chromium
on pages this test serves) and later addresses go to the same tab; each tab shows its page's
icon, and a page's popup becomes a tab of its own."""

import base64
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from link_bridge import LinkCase  # noqa: E402
from local_site import serve_site  # noqa: E402

PAGES = {
    "first.html": "<!doctype html><title>First page</title><link rel='shortcut icon' href='/mark.png'>"
                  "<body style='background:#2a6'><p>first</p></body>",
    "opener.html": "<!doctype html><title>Opener page</title><body style='font:40px sans-serif'>"
                   "<a href='/second.html' target='_blank'>Open a popup</a></body>",
    "second.html": "<!doctype html><title>Second page</title><body style='background:#26a'><p>second</p></body>",
}

# A 1x1 PNG: the first page's icon. The second page names none and the site has no
# "/favicon.ico", so its tab shows no icon.
MARK_PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")

PANEL = "document.querySelector('.panel-body[data-panel=BrowserAgentPanel]')"


class BrowserOpen(LinkCase):
    def setUp(self):
        super().setUp()
        self.site = serve_site(self, os.path.join(self.root, "site"), {**PAGES, "mark.png": MARK_PNG})
        previous = os.environ.get("CORVANE_BROWSER_HEADLESS")
        os.environ["CORVANE_BROWSER_HEADLESS"] = "1"
        self.addCleanup(lambda: os.environ.pop("CORVANE_BROWSER_HEADLESS", None) if previous is None
                        else os.environ.__setitem__("CORVANE_BROWSER_HEADLESS", previous))

    def tabs(self):
        return self.eval("JSON.stringify([...document.querySelectorAll('.browser-tab')]"
                         ".map(t => [t.classList.contains('active'), t.querySelector('span').textContent]))")

    def icons(self):
        return json.loads(self.eval("JSON.stringify([...document.querySelectorAll('.browser-tab')]"
                                    ".map(t => [...t.querySelectorAll('img')].map(i => i.getAttribute('src'))))"))

    def test_agent_requests_open_the_panel_and_show_the_address(self):
        self.open_workspace()
        b = self.bridge
        self.assertFalse(self.eval(f"!!{PANEL}"), "the panel is closed before the agent asks")

        # open_browser shows the panel, with no browser running yet.
        b.cmd("open_browser", {})
        self.wait_for(f"!!({PANEL} && !{PANEL}.hidden && {PANEL}.dataset.ready)", True)
        self.assertEqual(json.loads(self.tabs()), [])

        # open_url starts the browser on the address: frames arrive in the canvas, one tab.
        b.cmd("open_url", {"url": f"{self.site}/first.html"})
        self.wait_until(lambda: json.loads(self.tabs()) == [[True, "First page"]], "the first page's tab",
                        timeout=90, diagnose=lambda: (self.tabs(), self.notices()))
        self.wait_for("Number(document.querySelector('canvas.browser-screen').dataset.frames) > 0", True, timeout=90)
        # The page's own icon link shows in its tab, as the image itself.
        self.wait_until(lambda: self.icons() == [["data:image/png;base64," + base64.b64encode(MARK_PNG).decode()]],
                        "the first page's icon", timeout=90, diagnose=self.icons)
        self.wait_for("document.querySelector('.browser-tab img').naturalWidth", 1)

        # A later address goes to the running browser's tab, not into a second browser or tab.
        b.cmd("open_url", {"url": f"{self.site}/second.html"})
        self.wait_until(lambda: json.loads(self.tabs()) == [[True, "Second page"]], "the second page in the same tab",
                        timeout=90, diagnose=lambda: (self.tabs(), self.notices()))
        self.wait_until(lambda: self.icons() == [[]], "no icon for a page without one", timeout=90, diagnose=self.icons)
        self.assertFalse([n for n in self.notices() if "not available" in n], self.notices())

        # A link that opens a new window opens a new tab of the same browser, in front.
        b.cmd("open_url", {"url": f"{self.site}/opener.html"})
        self.wait_until(lambda: json.loads(self.tabs()) == [[True, "Opener page"]], "the opener page",
                        timeout=90, diagnose=self.tabs)
        clicked = b.ask({"kind": "browser_click_text", "text": "Open a popup"}, timeout=120)
        self.assertTrue(clicked.get("ok"), clicked)
        self.wait_until(lambda: json.loads(self.tabs()) == [[False, "Opener page"], [True, "Second page"]],
                        "the popup as the newest tab", timeout=90, diagnose=self.tabs)
        self.shot("browser_opened_by_agent")


if __name__ == "__main__":
    unittest.main()
