"""End-to-end checks of the office views in the real window (WebKitGTK under Xvfb): a Word
document written by python3-docx, a workbook written by openpyxl, a CSV file of 50,000 rows, a
zip archive listed, opened from and extracted.

Set CORVANE_SHOTS_DIR to keep the screenshots somewhere else than /tmp/shots."""

import json
import os
import stat
import subprocess
import sys
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from docs_util import DocsTestCase  # noqa: E402
from viewer_util import make_png  # noqa: E402

FRAME_DOC = "v.querySelector('iframe')?.contentDocument"

# The fixtures, written by python3-docx and openpyxl (argv: the document, the workbook, a picture).
WRITE_FIXTURES = """
import datetime, sys
import docx, openpyxl
report, workbook, picture = sys.argv[1:4]
document = docx.Document()
document.add_heading("Quarterly report", level=1)
document.add_paragraph("Sales grew in every region.")
document.add_heading("Numbers", level=2)
table = document.add_table(rows=2, cols=2)
for (r, c), text in {(0, 0): "Region", (0, 1): "Sales", (1, 0): "North", (1, 1): "1,204"}.items():
    table.cell(r, c).text = text
document.add_picture(picture)
document.save(report)
book = openpyxl.Workbook()
sales = book.active
sales.title = "Sales"
sales.append(["Region", "Units", "Price"])
sales.append(["North", 12, 3.5])
sales.append(["South", 7, True])
dates = book.create_sheet("Dates")
dates.append(["Leap day", datetime.datetime(2024, 2, 29)])
dates.append(["Meeting", datetime.datetime(2024, 3, 1, 14, 30)])
book.save(workbook)
"""


def run_fixture_writer(script, *args):
    """Runs `script` with the Python that has the Debian packages python3-docx and openpyxl (the
    one on PATH may be another installation without them)."""
    for python in (sys.executable, "/usr/bin/python3"):
        probe = subprocess.run([python, "-c", "import docx, openpyxl"], capture_output=True)
        if probe.returncode == 0:
            subprocess.run([python, "-c", script, *args], check=True, timeout=120)
            return
    raise AssertionError("python3-docx and python3-openpyxl are needed for the fixtures")


# A stand-in for xdg-open that notes what it was asked to open.
FAKE_XDG_OPEN = """#!/bin/sh
printf '%s\\n' "$@" >> "$CORVANE_TEST_XDG_NOTE"
"""


class OfficeDocuments(DocsTestCase):
    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write(FAKE_XDG_OPEN)
        os.chmod(opener, stat.S_IRWXU)
        self.xdg_note = os.path.join(self.root, "xdg-note")
        for key, value in (("PATH", self.bin + os.pathsep + os.environ.get("PATH", "")),
                           ("CORVANE_TEST_XDG_NOTE", self.xdg_note)):
            old = os.environ.get(key)
            os.environ[key] = value
            self.addCleanup(lambda k=key, o=old: os.environ.__setitem__(k, o) if o is not None else os.environ.pop(k, None))

    def opened_with_the_system(self):
        try:
            with open(self.xdg_note) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_word_document_and_workbook(self):
        folder = self.open_workspace("Office")
        picture = os.path.join(self.root, "pic.png")
        with open(picture, "wb") as f:
            f.write(make_png(40, 20, lambda x, y: (200, 30, 30)))
        report = os.path.join(folder, "report.docx")
        workbook = os.path.join(folder, "book.xlsx")
        run_fixture_writer(WRITE_FIXTURES, report, workbook, picture)

        self.open_file(report)
        self.wait_view(f"v.dataset.ready === 'true' && !!{FRAME_DOC}?.querySelector('h2')", "the Word document shown")
        shown = self.view(f"(() => {{ const d = {FRAME_DOC}; return {{"
                          " h1: d.querySelector('h1')?.textContent, h2: d.querySelector('h2')?.textContent,"
                          " cells: [...d.querySelectorAll('td')].map(c => c.textContent.trim()),"
                          " img: d.querySelector('img')?.getAttribute('src')?.slice(0, 22),"
                          " scripts: d.querySelectorAll('script').length }; })()")
        self.assertEqual(shown["h1"], "Quarterly report")
        self.assertEqual(shown["h2"], "Numbers")
        self.assertEqual(shown["cells"], ["Region", "Sales", "North", "1,204"])
        self.assertEqual(shown["img"], "data:image/png;base64,")
        self.assertEqual(shown["scripts"], 0)
        self.wait_view(f"{FRAME_DOC}?.querySelector('img')?.naturalWidth === 40", "the picture decoded")
        self.settle()
        self.snapshot("word")

        # A damaged document: the reader's message and the way to the system application.
        broken = os.path.join(folder, "broken.docx")
        with open(broken, "w") as f:
            f.write("not a zip at all")
        self.open_file(broken)
        message = self.wait_view("v.dataset.ready === 'error' && v.querySelector('.cv-view-error').textContent",
                                 "the damaged document's message")
        self.assertTrue(message.startswith("Cannot read this Word document: "), message)
        self.assertTrue(self.view("!!v.querySelector('.cv-system-open')"))
        # The way out hands the file to the system's opener, and no refusal is shown.
        self.snapshot("word-damaged")
        self.view("v.querySelector('.cv-system-open').click()")
        deadline = time.monotonic() + 60
        while self.opened_with_the_system() != broken + "\n":
            if time.monotonic() > deadline:
                self.fail(f"xdg-open was asked for {self.opened_with_the_system()!r}")
            time.sleep(0.2)

        self.open_file(workbook)
        self.wait_view("v.dataset.ready === 'true' && v.dataset.sheet === 'Sales'", "the workbook's first sheet")
        cells = ("[...v.querySelectorAll('.cv-grid-cell')].filter(c => c.textContent !== '')"
                 ".sort((a, b) => a.dataset.row - b.dataset.row || a.dataset.col - b.dataset.col)"
                 ".map(c => c.textContent)")
        self.wait_view(f"{cells}.length === 9", "the first sheet's cells")
        self.assertEqual(self.view("[...v.querySelectorAll('.cv-sheet-tab')].map(t => t.textContent)"), ["Sales", "Dates"])
        self.assertEqual(self.view(cells), ["Region", "Units", "Price", "North", "12", "3.5", "South", "7", "TRUE"])
        self.assertEqual(self.view("[...v.querySelectorAll('.cv-grid-colhead')].slice(0, 3).map(c => c.textContent)"),
                         ["A", "B", "C"])
        self.settle()
        self.snapshot("workbook")
        self.view("v.querySelector('.cv-sheet-tab[data-sheet=\"Dates\"]').click()")
        self.wait_view(f"{cells}.length === 4", "the second sheet's cells")
        self.assertEqual(self.view(cells), ["Leap day", "2024-02-29", "Meeting", "2024-03-01 14:30:00"])

        # Damaged workbooks: a file that is no zip at all, and a zip with no workbook inside. Each
        # shows the reader's message and the way to the system application, and the window still
        # answers: the good workbook opens again afterwards.
        not_zip = os.path.join(folder, "broken.xlsx")
        with open(not_zip, "wb") as f:
            f.write(b"PK\x03\x04 cut off here")
        no_book = os.path.join(folder, "empty.xlsx")
        with zipfile.ZipFile(no_book, "w") as z:
            z.writestr("hello.txt", "no workbook parts in here")
        for damaged in (not_zip, no_book):
            self.open_file(damaged)
            # The view of this file, not the one the last file left showing while this one loads.
            name = os.path.basename(damaged)
            message = self.wait_view(f"v.dataset.path.endsWith('/{name}') && v.dataset.ready === 'error'"
                                     " && v.querySelector('.cv-view-error').textContent", f"the message for {name}")
            self.assertTrue(message.startswith("Cannot read this workbook: "), message)
            self.assertGreater(len(message), len("Cannot read this workbook: "), message)
            self.assertTrue(self.view("!!v.querySelector('.cv-system-open')"))
        self.open_file(workbook)
        self.wait_view("v.dataset.ready === 'true' && v.querySelectorAll('.cv-sheet-tab').length === 2", "the workbook again")

    def test_csv_of_fifty_thousand_rows(self):
        folder = self.open_workspace("Data")
        path = os.path.join(folder, "big.csv")
        with open(path, "w", newline="") as f:
            for i in range(50000):
                f.write(",".join([f"r{i}"] + [f"c{c}-{i}" for c in range(1, 10)]) + "\r\n")
        self.open_file(path)
        first = ("[...v.querySelectorAll('.cv-grid-cell[data-row=\"0\"]')].sort((a, b) => a.dataset.col - b.dataset.col)"
                 ".map(c => c.textContent)")
        # Read in the same look that finds them: the early rows painted from the file's head give
        # way to the view's own grid, which paints its rows a frame later.
        cells = self.wait_view(f"(() => {{ const c = {first}; return c.length >= 3 ? c : null; }})()",
                               "the first rows painted")
        self.assertEqual(cells[:3], ["r0", "c1-0", "c2-0"])
        self.wait_view("v.dataset.parsed === 'done'", "the whole file parsed")
        self.assertEqual(self.view("v.dataset.rows"), "50000")
        self.view("(() => { const s = v.querySelector('.cv-grid-scroller'); s.scrollTop = s.scrollHeight; return true; })()")
        last = self.wait_view("v.querySelector('.cv-grid-cell[data-row=\"49999\"][data-col=\"0\"]')?.textContent",
                              "the last row after scrolling")
        self.assertEqual(last, "r49999")
        self.assertEqual(self.view("v.querySelector('.cv-grid-cell[data-row=\"49999\"][data-col=\"1\"]')?.textContent"),
                         "c1-49999")
        # Only the rows in view are in the page.
        self.assertLess(self.view("v.querySelectorAll('.cv-grid-cell').length"), 2000)
        self.settle()
        self.snapshot("csv")
        # The source view is the file's text in the editor.
        self.view("[...v.querySelectorAll('.cv-sheet-bar button')].find(b => b.textContent === 'Source').click()")
        self.wait_view("(v.querySelector('.cm-line')?.textContent || '').startsWith('r0,c1-0')", "the CSV source")

    def test_csv_the_local_file_address_does_not_serve(self):
        # The table reads a workspace file from the workspace's file server or the local-file
        # address (which does not serve dot-folders); what is not plain UTF-8 comes through the
        # app's own read, decoded as that read decodes it.
        folder = self.open_workspace("Hidden")
        os.makedirs(os.path.join(folder, ".cache"))
        refusals = "performance.getEntriesByName('corvane:csv-read-refused').length"
        cases = [
            (os.path.join(folder, ".cache", "t.csv"), 'id,note\n1,"two\nlines"\n2,x\n'.encode(), 3, ["1", "two\nlines"]),
            (os.path.join(folder, "latin.csv"), b"id,name\n1,caf\xe9\n", 2, ["1", "caf\ufffd"]),
        ]
        for path, data, rows, second in cases:
            with open(path, "wb") as f:
                f.write(data)
            refused = self.eval(refusals)
            self.open_file(path)
            self.wait_view(f"v.dataset.path === {json.dumps(path)} && v.dataset.parsed === 'done'", f"{path} parsed")
            self.assertEqual(self.view("v.dataset.rows"), str(rows))
            cells = self.view("[...v.querySelectorAll('.cv-grid-cell[data-row=\"1\"]')].sort((a, b) => a.dataset.col - b.dataset.col)"
                              ".map(c => c.textContent).slice(0, 2)")
            self.assertEqual(cells, second)
            if path.endswith("latin.csv"):
                # The page's read was tried, and left the file to the app's read.
                self.assertEqual(self.eval(refusals), refused + 1)

    def test_zip_archive_lists_opens_and_extracts(self):
        folder = self.open_workspace("Packed")
        archive = os.path.join(folder, "bundle.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("docs/", "")
            z.writestr("docs/readme.txt", "read me first\n")
            z.writestr("data.csv", "a,b\n1,2\n")
            z.writestr("../evil.txt", "outside\n")
        self.open_file(archive)
        self.wait_view("v.dataset.ready === 'true'", "the archive listing")
        rows = self.view("[...v.querySelectorAll('tbody tr')].map(r => [r.dataset.entry, r.cells[1].textContent])")
        self.assertEqual(rows, [["docs/", ""], ["docs/readme.txt", "14 bytes"], ["data.csv", "8 bytes"],
                                ["../evil.txt", "8 bytes"]])
        self.settle()
        self.snapshot("archive")

        self.view("v.querySelector('tr[data-entry=\"docs/readme.txt\"] .cv-archive-open').click()")
        self.wait_until(lambda: "bundle.zip › docs/readme.txt" in self.tab_titles(), "the entry's tab")
        self.wait_until(lambda: (self.editor_text() or "").startswith("read me first"), "the entry's text")

        self.eval("document.querySelector('.tab .tab-title').click()")
        self.wait_view("v.dataset.document === 'archive'", "the archive tab again")
        dest = os.path.join(self.root, "out")
        self.drive.shell("dialog_answer", {"paths": [dest]})
        self.view("v.querySelector('.cv-archive-extract').click()")
        status = self.wait_view("v.dataset.extracted && v.querySelector('.cv-archive-status').textContent",
                                "the extraction's report")
        self.assertEqual(status, f"Extracted 2 files to {dest}; refused 1 outside the folder: ../evil.txt")
        with open(os.path.join(dest, "docs", "readme.txt")) as f:
            self.assertEqual(f.read(), "read me first\n")
        self.assertFalse(os.path.exists(os.path.join(self.root, "evil.txt")))


if __name__ == "__main__":
    unittest.main()
