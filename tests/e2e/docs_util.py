"""Shared set-up of the document views' end-to-end tests: a workspace the test fills, opened in
the real GTK window, a file opened in it as from the desktop, and waits on the view's own marks
(the `data-*` attributes each view sets on its root)."""

import json
import os
import subprocess
import time

from viewer_util import ViewerTestCase

WAIT = 90  # seconds; generous, for busy machines


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args],
                   check=True, timeout=300)


def png_size(path):
    """Width and height from a PNG file's header."""
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", head[:8]
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


class DocsTestCase(ViewerTestCase):
    def open_workspace(self, name, files=None):
        folder = self.workspace(name, files or {})
        self.start()
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)
        return folder

    def open_file(self, path):
        self.drive.shell("open_urls", {"urls": ["file://" + path.replace(" ", "%20")]})

    def view(self, expression):
        """Evaluates `expression` with `v` bound to the shown view's root (null when none)."""
        return self.eval("(() => { const v = [...document.querySelectorAll('.pane:not([hidden]) .pane-view')]"
                         ".find(p => !p.hidden)?.querySelector('.cv-view');"
                         f" if (!v) return null; return ({expression}); }})()")

    def wait_view(self, expression, what, timeout=WAIT):
        return self.wait_until(lambda: self.view(expression), what, timeout=timeout)

    def wait_file(self, path, what, timeout=WAIT):
        return self.wait_until(lambda: os.path.exists(path) and path, what, timeout=timeout)

    def read_json(self, path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def settle(self):
        # Lets fonts and pictures settle before a screenshot (a picture only, never a check).
        time.sleep(0.5)
