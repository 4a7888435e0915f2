"""Printing and export from the real WebKitGTK window: a Markdown document to PDF (read back with
pdftotext), to Word (read back with python-docx) and to the print window; a PDF tab printed
through the desktop's PDF viewer; the gallery of a folder; a live preview of a Quarto project
served by a stand-in `quarto`, whose process group ends with its tab."""

import os
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from docs_fixtures import long_pdf  # noqa: E402
from docs_pdf_test import VIEW, DocsTestCase  # noqa: E402
from drive_util import poll_eval  # noqa: E402
from viewer_util import make_png  # noqa: E402

DOCUMENT = """# Quarterly Plan

Some **important** text about the plan.

## Numbers

| Name | Value |
|------|-------|
| alpha | 1 |
| beta | 2 |

![dot](dot.png)
"""

# The system's Python, which has python3-docx (the tests' own interpreter may not).
SYSTEM_PYTHON = "/usr/bin/python3"

# A stand-in for `quarto preview`: serves the project folder on a free port, says where (as
# quarto does), and notes its process group so the test can see it end.
FAKE_QUARTO = """#!/usr/bin/env python3
import http.server, os, sys, functools
with open(os.environ["CORVANE_TEST_QUARTO_NOTE"], "w") as f:
    f.write("%d %d %s" % (os.getpid(), os.getpgrp(), " ".join(sys.argv[1:])))
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=os.getcwd())
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print("Preparing to preview", flush=True)
print("Browse at http://localhost:%d/" % server.server_address[1], flush=True)
server.serve_forever()
"""

# A stand-in for xdg-open that notes what it was asked to open.
FAKE_XDG_OPEN = """#!/bin/sh
printf '%s\\n' "$@" >> "$CORVANE_TEST_XDG_NOTE"
"""


def read_text(path):
    with open(path) as f:
        return f.read()


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


class Export(DocsTestCase):
    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        for name, text in (("quarto", FAKE_QUARTO), ("xdg-open", FAKE_XDG_OPEN)):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, stat.S_IRWXU)
        self.quarto_note = os.path.join(self.root, "quarto-note")
        self.xdg_note = os.path.join(self.root, "xdg-note")
        for key, value in (("PATH", self.bin + os.pathsep + os.environ.get("PATH", "")),
                           ("CORVANE_TEST_QUARTO_NOTE", self.quarto_note), ("CORVANE_TEST_XDG_NOTE", self.xdg_note)):
            old = os.environ.get(key)
            os.environ[key] = value
            self.addCleanup(lambda k=key, o=old: os.environ.__setitem__(k, o) if o is not None else os.environ.pop(k, None))

    def workspace_files(self):
        return {
            "plan.md": DOCUMENT,
            "dot.png": make_png(24, 24, lambda x, y: (200, 40, 40)),
            "paper.pdf": long_pdf(3),
            "data.bin": b"\x00\x01",
            "site/_quarto.yml": "project:\n  type: website\n",
            "site/index.html": "<!doctype html><title>Site</title><h1 id='h'>Quarto site home</h1>",
        }

    def open_plan(self, folder):
        self.click_row(os.path.join(folder, "plan.md"))
        self.wait_for(f"(() => {{ const f = {VIEW}.querySelector('iframe'); const d = f && f.contentDocument;"
                      " return d && d.querySelector('h1') ? d.querySelector('h1').textContent : null; })()", "Quarterly Plan")

    def export(self, item, target):
        self.drive.shell("dialog_answer", {"paths": [target]})
        self.choose(item)
        self.wait_until(lambda: os.path.exists(target) and os.path.getsize(target) > 0, f"{item} wrote {target}", timeout=90)
        return self.drive.shell("dialogs")[-1]

    def test_markdown_exports_to_pdf_and_word_and_prints(self):
        folder = self.open_workspace("Exports", self.workspace_files())
        self.open_plan(folder)

        pdf = os.path.join(folder, "out", "plan.pdf")
        os.makedirs(os.path.dirname(pdf))
        dialog = self.export("export_pdf", pdf)
        self.assertEqual(os.path.basename(dialog["default_path"]), "plan.pdf")
        # The size-stable rule may cut the renderer off once the file stops growing; the
        # text is what matters.
        text = self.wait_until(lambda: "Quarterly Plan" in (t := subprocess.run(["pdftotext", pdf, "-"], capture_output=True,
                                                                                text=True).stdout) and t, "the PDF's text")
        for expected in ("Quarterly Plan", "important", "Numbers", "alpha", "beta"):
            self.assertIn(expected, text)

        docx = os.path.join(folder, "out", "plan.docx")
        dialog = self.export("export_docx", docx)
        self.assertEqual(os.path.basename(dialog["default_path"]), "plan.docx")
        read_back = subprocess.run([SYSTEM_PYTHON, "-c", (
            "import docx, json, sys\n"
            "d = docx.Document(sys.argv[1])\n"
            "heads = [(p.style.name, p.text) for p in d.paragraphs if p.style.name.startswith('Heading')]\n"
            "cells = [[c.text for c in r.cells] for t in d.tables for r in t.rows]\n"
            "print(json.dumps({'heads': heads, 'cells': cells, 'pictures': len(d.inline_shapes)}))"), docx],
            capture_output=True, text=True, check=True)
        import json
        seen = json.loads(read_back.stdout)
        self.assertEqual(seen["heads"], [["Heading 1", "Quarterly Plan"], ["Heading 2", "Numbers"]])
        self.assertEqual(seen["cells"], [["Name", "Value"], ["alpha", "1"], ["beta", "2"]])
        self.assertEqual(seen["pictures"], 1)

        md = os.path.join(folder, "out", "copy.md")
        self.export("export_md", md)
        with open(md) as f:
            self.assertEqual(f.read(), DOCUMENT)

        self.choose("print")
        done, title = poll_eval(self.drive, "document.title", "plan", 150, label="print-window")
        self.assertTrue(done, f"print window title {title!r}")
        self.assertIn("Quarterly Plan", self.drive.shell("eval", {"label": "print-window", "script": "document.body.textContent"}))
        self.assertTrue(self.drive.shell("eval", {"label": "print-window", "script":
                                                  "[...document.images].every(i => i.src.startsWith('data:image/png'))"}))
        time.sleep(2.5)  # the print panel opens two seconds in; the window is taken down after it
        self.drive.shell("destroy", {"label": "print-window"})

        # A PDF tab prints through the desktop's PDF viewer.
        paper = os.path.join(folder, "paper.pdf")
        self.click_row(paper)
        self.wait_for(f"(() => {{ const r = {VIEW}.querySelector('.cv-pdf'); return r ? r.dataset.pages : null; }})()", "3", timeout=90)
        self.choose("print")
        self.wait_until(lambda: os.path.exists(self.xdg_note) and paper in read_text(self.xdg_note).split("\n"),
                        "xdg-open asked for the PDF")

    def test_gallery_and_live_preview(self):
        folder = self.open_workspace("Gallery", self.workspace_files())
        self.choose("view_gallery")
        self.wait_for("(document.querySelector('.cv-gallery') || {dataset: {}}).dataset.done || null", "true", timeout=90)
        faces_script = ("Object.fromEntries([...document.querySelectorAll('.cv-gallery-tile')]"
                        ".map(t => [t.querySelector('.cv-gallery-name').textContent, t.dataset.face]))")
        # Pictures show once they are decoded, a little after their data arrived.
        faces = self.wait_until(lambda: (f := self.eval(faces_script)) and f.get("dot.png") == "picture"
                                and f.get("paper.pdf") == "thumbnail" and f, "the picture and the PDF's thumbnail", timeout=60)
        self.assertEqual(faces.get("data.bin"), "badge")
        self.assertEqual(self.eval("document.querySelector('.cv-gallery-tile[data-path$=\"data.bin\"] .cv-gallery-badge').textContent"), "BIN")
        self.assertNotIn("site", faces)
        self.shot("gallery")
        self.eval("document.querySelector('.cv-gallery-close').click(); null")

        # The tree offers a live preview on the project folder.
        site = os.path.join(folder, "site")
        self.eval("(() => { const r = [...document.querySelectorAll('.tree-row[data-path]')].find(r => r.dataset.path === %r);"
                  " r.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 40, clientY: 40})); })(); null" % site)
        self.wait_until(lambda: self.eval("[...document.querySelectorAll('.context-item')].some(i => i.textContent === 'Live preview')"),
                        "the Live preview item")
        self.eval("[...document.querySelectorAll('.context-item')].find(i => i.textContent === 'Live preview').click(); null")
        url = self.wait_until(lambda: self.eval("(() => { const f = document.querySelector('.cv-preview-frame'); return f && f.src; })()"),
                              "the preview page", timeout=60)
        self.assertTrue(url.startswith("http://localhost:"), url)
        _, pgid, args = read_text(self.quarto_note).split(" ", 2)
        self.assertEqual(args, "preview index.qmd --no-execute --no-browser")
        self.assertIn("Browse at", self.eval("document.querySelector('.cv-preview-log').textContent"))
        # The frame asked the server for its page (the server's request line is in the log).
        self.wait_until(lambda: '"GET / HTTP/1.1" 200' in self.eval("document.querySelector('.cv-preview-log').textContent"),
                        "the preview page was served to the frame", timeout=60)
        self.shot("live-preview")

        # After a restart the preview's tab is back, under its own title, and starts its server again.
        self.stop()
        os.remove(self.quarto_note)
        self.start()
        self.wait_workspace_open(folder)
        self.wait_until(lambda: self.eval("[...document.querySelectorAll('.tab')].some(t => t.textContent.includes('Live preview · site'))"),
                        "the preview's tab restored")
        self.eval("[...document.querySelectorAll('.tab')].find(t => t.textContent.includes('Live preview')).click(); null")
        url = self.wait_until(lambda: self.eval("(() => { const f = document.querySelector('.cv-preview-frame'); return f && f.src; })()"),
                              "the restored preview page", timeout=60)
        self.assertTrue(url.startswith("http://localhost:"), url)
        self.wait_until(lambda: os.path.exists(self.quarto_note), "the server started again")
        _, pgid, _ = self.wait_until(lambda: (t := read_text(self.quarto_note).split(" ", 2)) and len(t) == 3 and t,
                                     "the server's note")

        # Closing the tab ends the server's whole process group.
        self.assertTrue(group_alive(int(pgid)))
        self.eval("[...document.querySelectorAll('.tab')].find(t => t.textContent.includes('Live preview')).querySelector('.tab-close').click(); null")
        self.wait_until(lambda: not group_alive(int(pgid)), "the preview's process group ended", timeout=30)


if __name__ == "__main__":
    unittest.main()
