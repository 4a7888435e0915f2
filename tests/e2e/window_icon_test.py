"""End-to-end check of the default window icon in real GTK windows under Xvfb: every window the
shell creates (the main window at start, an aside window and a second main window opened later)
carries the app's 32 x 32 icon, as GTK holds it and as the X server gives it to a window manager
(_NET_WM_ICON)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import Drive, DriveTestCase  # noqa: E402
import requires  # noqa: E402

WAIT = 60.0


@requires.programs("xvfb-run", "xprop", "xdotool")
class WindowIconTest(DriveTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-icon-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        self.drive.start(gtk=True)

    def windows(self):
        return {w["label"]: w for w in self.drive.shell("windows")}

    def wait_for_window(self, label):
        deadline = time.monotonic() + WAIT
        while label not in self.windows():
            if time.monotonic() > deadline:
                self.fail(f"no window {label}")
            time.sleep(0.2)

    def x_env(self):
        display = self.drive.shell("display")
        env = dict(self.drive.env, DISPLAY=display["display"])
        if display["xauthority"]:
            env["XAUTHORITY"] = display["xauthority"]
        return env

    def x_icon_sizes(self):
        """The size of the icon each visible top-level window offers a window manager; on the
        app's own display these are the app's windows only."""
        env = self.x_env()
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], env=env, capture_output=True,
                               text=True, timeout=30)
        sizes = []
        for wid in found.stdout.split():
            prop = subprocess.run(["xprop", "-id", wid, "_NET_WM_ICON"], env=env, capture_output=True, text=True,
                                  timeout=30).stdout
            # xprop draws the icon it finds under a line "Icon (W x H):".
            found_icon = re.search(r"Icon \((\d+) x (\d+)\)", prop)
            sizes.append((int(found_icon[1]), int(found_icon[2])) if found_icon else None)
        return sizes

    def test_every_window_carries_the_icon(self):
        self.wait_for_window("main")
        self.drive.call("open_aside_window")
        self.wait_for_window("aside")
        self.drive.call("open_empty_new_window", {})
        deadline = time.monotonic() + WAIT
        while len([label for label in self.windows() if label.startswith("main")]) < 2:
            if time.monotonic() > deadline:
                self.fail("no second main window")
            time.sleep(0.2)
        windows = self.windows()
        for label, window in windows.items():
            self.assertEqual(window["icon"], {"width": 32, "height": 32}, label)

        # What a window manager reads: the same icon on every window that is shown.
        visible = [w for w in windows.values() if w["visible"]]
        deadline = time.monotonic() + WAIT
        while True:
            sizes = self.x_icon_sizes()
            if len(sizes) >= len(visible) and all(size == (32, 32) for size in sizes):
                break
            if time.monotonic() > deadline:
                self.fail(f"icons on the display: {sizes}, windows shown: {len(visible)}")
            time.sleep(0.2)


if __name__ == "__main__":
    unittest.main()
