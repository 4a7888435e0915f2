"""End-to-end checks of the document views in the real window (WebKitGTK under Xvfb): files
opened from the desktop show as rendered Markdown with diagrams, as workspace HTML that runs no
script in the app, as pictures and in the editor.

Set CORVANE_SHOTS_DIR to a folder to keep a snapshot of the Markdown and HTML tabs there."""

import base64
import json
import os
import shutil
import struct
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import Drive, poll_eval  # noqa: E402

WAIT = 60  # seconds; generous, for busy machines


def png(width, height):
    """A small RGBA picture."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = b"".join(b"\0" + bytes([200, 40, 40, 255]) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


GUIDE_MD = """# Guide

Opening paragraph with a [relative link](other.md#L41).

- first item
- second item

```mermaid
graph LR
  Alpha --> Beta
```

```mermaid
this is not a diagram
```

![picture](pic.png)

<script>parent.__pwned = "script";</script>
<img src="nowhere.png" onerror="parent.__pwned = 'onerror'">
<a id="js" href="javascript:parent.__pwned='link'">script link</a>
"""

SITE_HTML = """<!doctype html>
<html lang="en"><head><title>Site</title>
<link rel="stylesheet" href="style.css">
<script>
  try { parent.postMessage("ran:" + self.origin, "*"); } catch (e) {}
  try { parent.document.title = "owned"; } catch (e) {}
  try { parent.__pwned = "script"; } catch (e) {}
</script>
</head><body>
<h1 id="heading">Heading of the page</h1>
<img id="broken" src="nowhere.png" onerror="parent.__pwned = 'onerror'">
<img id="pic" src="pic.png">
<p><a id="next" href="page2.html">next page</a> <a id="js" href="javascript:parent.__pwned='link'">script link</a>
<a id="top" href="#heading" target="_top">to the top</a></p>
</body></html>
"""


class ViewsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="corvane-views-")
        cls.ws = os.path.join(cls.root, "ws")
        cls.files = {
            "docs/guide.md": GUIDE_MD.encode(),
            # Paragraph N on line 2N - 1.
            "docs/other.md": "\n\n".join(f"Paragraph {n}" for n in range(1, 80)).encode(),
            "docs/pic.png": png(3, 2),
            "site/index.html": SITE_HTML.encode(),
            "site/style.css": b"h1 { color: rgb(1, 2, 3); }\n",
            "site/pic.png": png(3, 2),
            "site/page2.html": b"<h1>Second</h1>",
            "img/wide.png": png(5, 4),
            ".hidden/dot.png": png(7, 3),
            "src/tool.py": b"def main():\r\n    return 42\r\n",
        }
        for name, data in cls.files.items():
            path = os.path.join(cls.ws, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        cls.drive = Drive(cls.root)
        try:
            cls.drive.start(gtk=True)
            cls.open_workspace()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.drive.running:
            cls.drive.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def open_workspace(cls):
        ok, _ = poll_eval(cls.drive, "document.getElementById('app').dataset.ready || null", "true", WAIT)
        assert ok, "the page did not get ready"
        cls.drive.shell("open_urls", {"urls": ["file://" + cls.ws]})
        # The page notes the workspace among the recent ones once its file server runs.
        recent = os.path.join(cls.drive.env["HOME"], ".corvane", "recent.json")
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                with open(recent, encoding="utf-8") as f:
                    if any(entry.get("path") == cls.ws for entry in json.load(f)):
                        return
            except (OSError, ValueError):
                pass
            time.sleep(0.2)
        raise AssertionError("the workspace did not open")

    # -- helpers ---------------------------------------------------------------------------

    def path(self, name):
        return os.path.join(self.ws, name)

    def eval(self, script):
        return self.drive.shell("eval", {"label": "main", "script": script})

    def wait_for(self, script, expected, timeout=WAIT):
        done, value = poll_eval(self.drive, script, expected, timeout)
        if not done:
            self.fail(f"{script} gave {value!r}, expected {expected!r}")

    @staticmethod
    def view_js(path):
        return "[...document.querySelectorAll('.cv-view')].find((v) => v.dataset.path === %s)" % json.dumps(path)

    def in_frame(self, path, body):
        """A script that runs `body` (an expression of `doc`, the preview's document) or gives null."""
        return ("(() => { const view = %s; const frame = view && view.querySelector('iframe.cv-preview-frame');"
                " const doc = frame && !frame.hidden && frame.contentDocument;"
                " if (!doc || !doc.body || doc.location.href.split('#')[0] !== 'about:srcdoc') return null; return %s; })()"
                % (self.view_js(path), body))

    def open(self, name):
        self.drive.shell("open_urls", {"urls": ["file://" + self.path(name)]})

    def snapshot(self, name):
        folder = os.environ.get("CORVANE_SHOTS_DIR")
        if not folder:
            return
        os.makedirs(folder, exist_ok=True)
        data = base64.b64decode(self.drive.shell("snapshot", {"label": "main"}))
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    def assert_page_untouched(self, title):
        self.assertEqual(self.eval("window.__pwned === undefined ? 'clean' : String(window.__pwned)"), "clean")
        self.assertEqual(self.eval("document.title"), title)

    # -- tests -----------------------------------------------------------------------------

    def test_markdown_renders_with_lines_diagrams_and_nothing_that_runs(self):
        title = self.eval("document.title")
        guide = self.path("docs/guide.md")
        self.open("docs/guide.md")
        self.wait_for(self.in_frame(guide, "doc.querySelector('h1') && doc.querySelector('h1').textContent"), "Guide")

        frame = self.view_js(guide) + ".querySelector('iframe.cv-preview-frame')"
        self.assertEqual(self.eval(frame + ".getAttribute('sandbox')"), "allow-same-origin")
        lines = self.eval(self.in_frame(guide, "['h1', 'p', 'ul', 'li + li'].map((s) => doc.querySelector(s).dataset.line)"))
        self.assertEqual(lines, ["1", "3", "5", "6"])
        base = self.eval(self.in_frame(guide, "doc.querySelector('base').href"))
        self.assertRegex(base, r"^http://127\.0\.0\.1:\d+/docs/guide\.md$")

        # The diagram is drawn as SVG; the broken one shows its source and the error as text.
        self.wait_for(self.in_frame(guide, "!!doc.querySelector('.cv-mermaid svg')"), True)
        self.assertIn("Alpha", self.eval(self.in_frame(guide, "doc.querySelector('.cv-mermaid svg').textContent")))
        self.wait_for(self.in_frame(guide, "!!doc.querySelector('.cv-mermaid-error')"), True)
        broken = self.eval(self.in_frame(
            guide, "[doc.querySelector('.cv-mermaid-error').previousElementSibling.textContent,"
                   " doc.querySelector('.cv-mermaid-error').textContent.length > 0]"))
        self.assertEqual(broken, ["this is not a diagram\n", True])

        # The picture comes from the workspace's file server.
        self.wait_for(self.in_frame(guide, "doc.querySelector('img[src=\"pic.png\"]').naturalWidth"), 3)

        # No script, handler or script link made it into the frame, and nothing reached the page.
        leftovers = self.eval(self.in_frame(
            guide, "[doc.querySelectorAll('script').length,"
                   " [...doc.querySelectorAll('*')].filter((e) => e.getAttributeNames().some((n) => n.startsWith('on'))).length,"
                   " [...doc.querySelectorAll('a')].filter((a) => /script:/i.test(a.dataset.href || '')).length]"))
        self.assertEqual(leftovers, [0, 0, 0])
        self.wait_for(self.in_frame(guide, "doc.querySelector('img[src=\"nowhere.png\"]').complete"), True)
        self.assert_page_untouched(title)
        self.snapshot("views-markdown.png")

        # The view's zoom sets the size of the rendered text.
        size = "parseFloat(getComputedStyle(doc.documentElement).fontSize)"
        before = self.eval(self.in_frame(guide, size))
        self.drive.shell("choose_menu", {"id": "zoom_in"})
        self.wait_for(self.in_frame(guide, "%s > %s" % (size, before)), True)
        self.drive.shell("choose_menu", {"id": "actual_size"})
        self.wait_for(self.in_frame(guide, size), before)

        # A relative link opens the workspace file in the app, at its line.
        self.eval(self.in_frame(guide, "(doc.querySelector('a[data-href=\"other.md#L41\"]').click(), true)"))
        other = self.path("docs/other.md")
        self.wait_for(self.in_frame(other, "(() => { const r = doc.querySelector('[data-line=\"41\"]').getBoundingClientRect();"
                                           " return r.top > 0 && r.bottom < doc.defaultView.innerHeight"
                                           " && doc.defaultView.scrollY > 0 && doc.querySelector('[data-line=\"41\"]').textContent; })()"),
                      "Paragraph 21")

    def test_workspace_html_runs_no_script_in_the_app(self):
        title = self.eval("document.title")
        self.eval("window.__messages = []; window.addEventListener('message', (e) => window.__messages.push(String(e.data))); true")
        site = self.path("site/index.html")
        self.open("site/index.html")
        self.wait_for(self.in_frame(site, "doc.getElementById('heading') && doc.getElementById('heading').textContent"),
                      "Heading of the page")
        # Its style sheet and picture load from the workspace's file server.
        self.wait_for(self.in_frame(site, "getComputedStyle(doc.getElementById('heading')).color"), "rgb(1, 2, 3)")
        self.wait_for(self.in_frame(site, "doc.getElementById('pic').naturalWidth"), 3)
        self.wait_for(self.in_frame(site, "doc.getElementById('broken').complete"), True)
        self.assert_page_untouched(title)
        self.assertEqual(self.eval("window.__messages"), [])
        self.snapshot("views-html.png")

        # With "Run scripts" the page runs, from the file server, in an origin of its own.
        self.eval("(%s.querySelector('input.cv-run-scripts').click(), true)" % self.view_js(site))
        self.wait_for("window.__messages.join(' ')", "ran:null")
        runner = self.eval("(() => { const f = [...%s.querySelectorAll('iframe')].find((f) => !f.hidden);"
                           " return [f.getAttribute('sandbox'), f.src]; })()" % self.view_js(site))
        self.assertEqual(runner[0], "allow-scripts allow-forms")
        self.assertRegex(runner[1], r"^http://127\.0\.0\.1:\d+/site/index\.html$")
        self.assert_page_untouched(title)
        # Back to the preview, where links open workspace files.
        self.eval("(%s.querySelector('input.cv-run-scripts').click(), true)" % self.view_js(site))
        self.wait_for(self.in_frame(site, "doc.getElementById('heading').textContent"), "Heading of the page")
        # A script link and a link within the page leave the preview where it is.
        self.eval(self.in_frame(site, "(doc.getElementById('js').click(), doc.getElementById('top').click(), true)"))
        self.wait_for(self.in_frame(site, "doc.getElementById('heading').textContent"), "Heading of the page")
        self.assert_page_untouched(title)
        self.eval(self.in_frame(site, "(doc.getElementById('next').click(), true)"))
        self.wait_for("!!(%s)" % self.view_js(self.path("site/page2.html")), True)

    def test_pictures_from_the_workspace_and_from_a_dot_folder(self):
        for name, scheme, width in (("img/wide.png", "asset:", 5), (".hidden/dot.png", "blob:", 7)):
            path = self.path(name)
            self.open(name)
            image = self.view_js(path) + ".querySelector('img')"
            self.wait_for("(() => { const i = %s; return i ? [i.src.split(':')[0] + ':', i.naturalWidth] : null; })()" % image,
                          [scheme, width])

    def test_code_opens_in_the_editor_with_highlighting(self):
        path = self.path("src/tool.py")
        self.open("src/tool.py")
        content = self.view_js(path) + ".querySelector('.cm-content')"
        self.wait_for("(() => { const c = %s; return c ? [...c.querySelectorAll('.cm-line')].map((l) => l.textContent) : null; })()"
                      % content, ["def main():", "    return 42", ""])
        # Keywords are marked for the highlighter.
        self.assertTrue(self.eval("!!%s.querySelector('.cm-line span[class]')" % content))


if __name__ == "__main__":
    unittest.main()
