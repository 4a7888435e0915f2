"""End-to-end checks of main windows, workspace claims, recent workspaces, stacking, layouts and
the hide rule, through tools/drive: every window command on the headless shell, and real windows
under Xvfb with a window manager (openbox) for the geometry rules."""

import json
import os
import re
import shutil
import stat
import sys
import tempfile
import time
import unittest
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import EXECUTABLE, CommandFailed, Drive, DriveTestCase  # noqa: E402
import requires  # noqa: E402

COMPOSED = unicodedata.normalize("NFC", "café")
DECOMPOSED = unicodedata.normalize("NFD", "café")
WINDOW_META_KEYS = ["label", "workspace_path", "workspace_name", "is_focused", "is_fullscreen", "is_minimized",
                    "is_visible", "outer_x", "outer_y", "outer_w", "outer_h"]


def frame(w):
    return (w["outer_x"], w["outer_y"], w["outer_w"], w["outer_h"])


class WindowsTestCase(DriveTestCase):
    def windows(self):
        return {w["label"]: w for w in self.drive.shell("windows")}

    def wait_for_new_windows(self, before, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            new = sorted(set(self.windows()) - set(before))
            if len(new) >= count or time.monotonic() > deadline:
                self.assertEqual(len(new), count, f"new windows: {new}")
                return new
            time.sleep(0.05)

    def folder(self, *parts):
        path = os.path.join(os.path.realpath(self.root), *parts)
        os.makedirs(path, exist_ok=True)
        return path


class MainWindowCommands(WindowsTestCase):
    def test_open_take_reveal_and_list(self):
        before = self.windows()
        self.assertIsNone(self.drive.call("open_empty_new_window", {"openerLabel": "main", "dark": False}))
        [label] = self.wait_for_new_windows(before, 1)
        self.assertRegex(label, r"^main-[0-9]+$")
        new = self.windows()[label]
        self.assertEqual((new["inner_w"], new["inner_h"]), (1200, 800))
        self.assertEqual((new["min_inner_w"], new["min_inner_h"]), (720, 480))
        self.assertEqual(new["background"], "#FAF8F4")
        self.assertEqual(new["title"], "Corvane Pro")

        self.assertEqual(self.drive.call("take_new_window_workspace", {"label": label}), "")
        self.assertIsNone(self.drive.call("take_new_window_workspace", {"label": label}))

        self.assertIsNone(self.drive.call("reveal_new_window", {"stack": True}, window=label))
        windows = self.windows()
        self.assertEqual(frame(windows[label]), frame(windows["main"]))
        self.assertTrue(windows[label]["focused"])
        ready = self.drive.wait_events("corvane:new-window-ready", 1)
        self.assertEqual([(e["payload"], e["target"]) for e in ready], [(label, "*")])

        rows = self.drive.call("list_corvane_windows")
        self.assertEqual([r["label"] for r in rows], sorted(["main", label]))
        self.assertEqual(list(rows[0].keys()), WINDOW_META_KEYS)
        self.assertEqual((rows[0]["workspace_path"], rows[0]["workspace_name"]), (None, "Untitled"))

        self.assertEqual(self.failure_text("reveal_new_window", {}, window=label),
                         "command reveal_new_window missing required key stack")

    def test_requests_in_the_same_millisecond_get_their_own_windows(self):
        before = self.windows()
        workspaces = [self.folder(f"ws{i}") + "/" for i in range(4)]
        for ws in workspaces:
            self.drive.call("open_workspace_in_new_window", {"workspacePath": ws})
        labels = self.wait_for_new_windows(before, 4)
        handed = sorted(self.drive.call("take_new_window_workspace", {"label": label}) for label in labels)
        self.assertEqual(handed, sorted(workspaces))  # as given: not normalized
        self.assertEqual(self.windows()[labels[0]]["background"], "#1C1F26")

    def test_inherited_frame(self):
        self.drive.shell("set_geometry", {"label": "main", "x": 40, "y": 30, "width": 900, "height": 650})
        self.drive.shell("focus", {"label": "main"})
        before = self.windows()
        self.drive.call("open_empty_new_window", {"inheritRect": True})
        [label] = self.wait_for_new_windows(before, 1)
        w = self.windows()[label]
        self.assertEqual((w["outer_x"], w["outer_y"], w["inner_w"], w["inner_h"]), (40, 30, 900, 650))

    def test_focus_and_close_requests(self):
        before = self.windows()
        self.drive.call("open_empty_new_window")
        [label] = self.wait_for_new_windows(before, 1)
        self.drive.shell("minimize", {"label": "main"})
        self.drive.call("focus_window", {"label": "main"}, window=label)
        main = self.windows()["main"]
        self.assertEqual((main["minimized"], main["focused"]), (False, True))
        self.assertIsNone(self.drive.call("request_close_window", {"label": label}))
        closes = self.drive.wait_events("corvane:request-close", 1)
        self.assertEqual([(e["target"], e["payload"]) for e in closes], [(label, None)])
        self.assertIn(label, self.windows())
        self.assertFails("window not found: main-0", "focus_window", {"label": "main-0"})
        self.assertFails("window not found: main-0", "request_close_window", {"label": "main-0"})


class WorkspaceClaims(WindowsTestCase):
    def open_second_window(self):
        before = self.windows()
        self.drive.call("open_empty_new_window")
        [label] = self.wait_for_new_windows(before, 1)
        return label

    def test_one_workspace_one_window(self):
        other = self.open_second_window()
        ws = self.folder(COMPOSED)
        self.assertIsNone(self.drive.call("claim_workspace_for_window", {"workspacePath": ws + "/"}))
        self.assertEqual(len(self.drive.wait_events("corvane:window-list-changed", 1)), 1)

        # The same folder spelled with decomposed accents is the same workspace.
        self.drive.shell("minimize", {"label": "main"})
        nfd = os.path.join(os.path.realpath(self.root), DECOMPOSED)
        self.assertFails("workspace already open in window: main", "claim_workspace_for_window",
                         {"workspacePath": nfd}, window=other)
        main = self.windows()["main"]
        self.assertEqual((main["minimized"], main["focused"]), (False, True))

        rows = {r["label"]: r for r in self.drive.call("list_corvane_windows")}
        self.assertEqual(rows["main"]["workspace_path"], ws)
        self.assertEqual(rows["main"]["workspace_name"], COMPOSED)

        # Released, it can be claimed elsewhere; a destroyed window's claim is free as well.
        self.drive.call("release_workspace_from_window", {})
        self.drive.call("claim_workspace_for_window", {"workspacePath": nfd}, window=other)
        self.drive.shell("destroy", {"label": other})
        self.drive.call("claim_workspace_for_window", {"workspacePath": ws})

    def test_a_closing_holder_times_out(self):
        other = self.open_second_window()
        ws = self.folder("closing")
        self.drive.call("claim_workspace_for_window", {"workspacePath": ws}, window=other)
        self.drive.shell("hide", {"label": other})
        started = time.monotonic()
        self.assertFails(f"workspace cleanup timeout: {other}", "claim_workspace_for_window", {"workspacePath": ws})
        self.assertGreaterEqual(time.monotonic() - started, 2.8)

    def test_tabs(self):
        tab = {"id": "t1", "title": "Notes", "modified": False, "active": True}
        self.assertIsNone(self.drive.call("set_open_tabs_for_window", {"tabs": [tab]}))
        self.assertIsNone(self.drive.call("set_open_tabs_for_window", {"tabs": []}))
        del tab["active"]
        self.assertFails("invalid args `tabs` for command `set_open_tabs_for_window`: missing field `active`",
                         "set_open_tabs_for_window", {"tabs": [tab]})


class RecentWorkspaces(DriveTestCase):
    def test_write_and_read(self):
        path = os.path.join(self.drive.env["HOME"], ".corvane", "recent.json")
        self.assertEqual(self.drive.call("recent_workspaces_read"), [])
        entries = [{"name": "One", "path": "/w/" + DECOMPOSED, "tabCount": 0, "pinned": True},
                   {"name": "Two", "path": "/w/" + COMPOSED, "lastAccessedAt": "yesterday"},
                   {"name": "Far", "path": "remote-recent:box:/srv/x", "lastAccessedAt": "today", "tabCount": 3}]
        self.assertIsNone(self.drive.call("recent_workspaces_write", {"entries": entries}))
        with open(path, encoding="utf-8") as f:
            text = f.read()
        expected = [{"name": "One", "path": "/w/" + COMPOSED, "tabCount": 0}, entries[2]]
        self.assertEqual(text, json.dumps(expected, indent=2, ensure_ascii=False))
        self.assertEqual(self.drive.call("recent_workspaces_read"), expected)

        with open(path, "w") as f:
            f.write('[{"name": "A", "path": "/a", "tabCount": -1}]')
        self.assertEqual(self.drive.call("recent_workspaces_read"), [])


class Arranging(WindowsTestCase):
    def setUp(self):
        super().setUp()
        self.drive.shell("set_chrome", {"left": 3, "top": 30, "right": 3, "bottom": 3})
        self.drive.shell("set_geometry", {"label": "main", "x": 100, "y": 80, "width": 1000, "height": 700})
        before = self.windows()
        for _ in range(3):
            self.drive.call("open_empty_new_window")
        self.labels = self.wait_for_new_windows(before, 3)

    def test_stack_cascade_and_move_out(self):
        fullscreen = self.labels[0]
        self.drive.shell("fullscreen", {"label": fullscreen, "on": True})
        self.assertEqual(self.drive.call("stack_windows_at", {"anchorLabel": "main"}), 2)
        windows = self.windows()
        for label in self.labels[1:]:
            self.assertEqual(frame(windows[label]), frame(windows["main"]), label)
        self.assertNotEqual(frame(windows[fullscreen]), frame(windows["main"]))
        self.assertTrue(windows["main"]["focused"])

        self.assertEqual(self.drive.call("cascade_windows_from", {"anchorLabel": "main", "stepPx": 5}), 2)
        windows = self.windows()
        order = sorted(self.labels)
        for i, label in enumerate(order, start=1):
            if label != fullscreen:
                self.assertEqual((windows[label]["outer_x"], windows[label]["outer_y"]), (100 + 20 * i, 80 + 20 * i))

        moved = self.labels[2]
        x, y = windows[moved]["outer_x"], windows[moved]["outer_y"]
        self.drive.call("move_window_out_of_stack", {"label": moved})
        self.assertEqual((self.windows()[moved]["outer_x"], self.windows()[moved]["outer_y"]), (x + 60, y + 60))
        self.assertGreaterEqual(len(self.drive.events("corvane:window-list-changed")), 2)

        self.assertFails("anchor is fullscreen — exit fullscreen first", "stack_windows_at", {"anchorLabel": fullscreen})
        self.assertFails("anchor not found: main-1", "stack_windows_at", {"anchorLabel": "main-1"})
        self.assertFails("anchor window not found: x", "cascade_windows_from", {"anchorLabel": "x"})
        self.assertFails("cannot move a fullscreen window", "move_window_out_of_stack", {"label": fullscreen})

    def test_hiding_with_auto_stack(self):
        self.drive.call("set_window_auto_stack", {"enabled": True})
        self.drive.shell("minimize", {"label": self.labels[1]})
        # One minimize hides the whole application: every main window goes down.
        deadline = time.monotonic() + 5
        while not all(w["minimized"] for w in self.windows().values()) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(all(w["minimized"] for w in self.windows().values()), self.windows())
        time.sleep(0.5)
        # Restoring one brings them all back, stacked on the first main window.
        self.drive.shell("unminimize", {"label": self.labels[2]})
        deadline = time.monotonic() + 5
        while any(w["minimized"] for w in self.windows().values()) and time.monotonic() < deadline:
            time.sleep(0.05)
        windows = self.windows()
        self.assertFalse(any(w["minimized"] for w in windows.values()), windows)
        for label in self.labels:
            self.assertEqual(frame(windows[label]), frame(windows["main"]), label)

    def test_clamshell_answers_a_boolean(self):
        self.assertIn(self.drive.call("audio_is_clamshell"), (True, False))


class WindowLayouts(WindowsTestCase):
    def test_save_restore_and_delete(self):
        ws_a, ws_b = self.folder("a"), self.folder("b")
        self.drive.shell("set_geometry", {"label": "main", "x": 10, "y": 20, "width": 900, "height": 600})
        self.drive.call("claim_workspace_for_window", {"workspacePath": ws_a})
        before = self.windows()
        self.drive.call("open_workspace_in_new_window", {"workspacePath": ws_b})
        [second] = self.wait_for_new_windows(before, 1)
        self.drive.call("claim_workspace_for_window", {"workspacePath": ws_b}, window=second)
        self.drive.shell("set_geometry", {"label": second, "x": 500, "y": 90, "width": 800, "height": 500})

        self.assertIsNone(self.drive.call("save_window_layout", {"name": " desk "}))
        [layout] = self.drive.call("list_window_layouts")
        self.assertEqual(list(layout.keys()), ["name", "savedAt", "windows"])
        self.assertEqual(layout["name"], "desk")
        saved = {w["workspace_path"]: w for w in layout["windows"]}
        self.assertEqual(frame(saved[ws_a]), (10, 20, 900, 628))

        # Windows moved away come back; a workspace that is not open gets a new window.
        self.drive.shell("set_geometry", {"label": "main", "x": 300, "y": 300})
        self.drive.shell("destroy", {"label": second})
        before = self.windows()
        self.assertEqual(self.drive.call("restore_window_layout", {"name": "desk", "mode": "exact"}), 1)
        [restored] = self.wait_for_new_windows(before, 1)
        self.assertRegex(restored, r"^main-[0-9]+-[0-9]{4}$")
        self.assertEqual(self.drive.call("take_new_window_workspace", {"label": restored}), ws_b)
        windows = self.windows()
        self.assertEqual((windows["main"]["outer_x"], windows["main"]["outer_y"]), (10, 20))
        r = windows[restored]
        self.assertEqual((r["outer_x"], r["outer_y"], r["inner_w"], r["inner_h"]), (500, 90, 800, 528))

        self.assertFails("layout not found:  desk ", "delete_window_layout", {"name": " desk "})
        self.assertIsNone(self.drive.call("delete_window_layout", {"name": "desk"}))
        self.assertEqual(self.drive.call("list_window_layouts"), [])
        self.assertFails("layout not found: desk", "restore_window_layout", {"name": "desk", "mode": "exact"})

    def test_a_damaged_file_is_kept_aside(self):
        folder = os.path.join(self.drive.env["HOME"], ".corvane")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "window-layouts.json"), "w") as f:
            f.write('{"layouts": [{"name": "precious", "savedAt": "1", "windows": [')
        self.assertEqual(self.drive.call("list_window_layouts"), [])
        self.drive.call("claim_workspace_for_window", {"workspacePath": self.folder("a")})
        self.drive.call("save_window_layout", {"name": "__session__"})
        kept = [n for n in os.listdir(folder) if re.fullmatch(r"window-layouts\.json\.bad-[0-9]+", n)]
        self.assertEqual(len(kept), 1, os.listdir(folder))
        with open(os.path.join(folder, kept[0])) as f:
            self.assertIn("precious", f.read())
        self.assertEqual([l["name"] for l in self.drive.call("list_window_layouts")], ["__session__"])

        # While autosave is suspended, the session snapshot is left as it is.
        self.drive.call("set_session_autosave_suspended", {"v": True})
        self.drive.shell("set_geometry", {"label": "main", "x": 7, "y": 7})
        self.drive.call("save_window_layout", {"name": "__session__"})
        [session] = self.drive.call("list_window_layouts")
        self.assertNotEqual(session["windows"][0]["outer_x"], 7)


# ------------------------------------------------------------------ real windows

WRAPPER = """#!/bin/sh
# Runs a window manager on the display xvfb-run made, then the app in this process.
openbox --sm-disable </dev/null >/dev/null 2>&1 &
i=0
while [ $i -lt 200 ]; do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05; i=$((i + 1))
done
exec "$CORVANE_REAL_EXECUTABLE" "$@"
"""


@requires.programs("xvfb-run", "openbox", "xprop")
class RealWindows(WindowsTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-gui-windows-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        wrapper = os.path.join(self.root, "with-openbox")
        with open(wrapper, "w") as f:
            f.write(WRAPPER)
        os.chmod(wrapper, stat.S_IRWXU)
        self.drive.env["CORVANE_EXECUTABLE"] = wrapper
        self.drive.env["CORVANE_REAL_EXECUTABLE"] = EXECUTABLE
        self.drive.start(gtk=True)

    def settle(self, check, what, timeout=15.0):
        """Polls the window list until `check` holds: the window manager applies moves later."""
        deadline = time.monotonic() + timeout
        while True:
            windows = self.windows()
            try:
                if check(windows):
                    return windows
            except KeyError:
                pass
            if time.monotonic() > deadline:
                self.fail(f"{what}: {json.dumps(windows, indent=1)}")
            time.sleep(0.1)

    def test_real_windows_stack_cascade_and_move(self):
        self.drive.shell("set_geometry", {"label": "main", "x": 60, "y": 40})
        # The window manager draws a frame: the outer size is larger than the content. On a busy
        # machine the move can be seen before the frame is, so both are waited for.
        self.settle(lambda w: (w["main"]["outer_x"], w["main"]["outer_y"]) == (60, 40)
                    and w["main"]["outer_h"] > w["main"]["inner_h"], "main moved and framed")

        before = self.windows()
        self.drive.call("open_empty_new_window", {"openerLabel": "main"})
        [label] = self.wait_for_new_windows(before, 1, timeout=30)
        self.settle(lambda w: w[label]["inner_w"] == 1200, "new window built at 1200 × 800")

        self.drive.call("reveal_new_window", {"stack": True}, window=label)
        self.settle(lambda w: frame(w[label]) == frame(w["main"]), "revealed over its opener")
        # The new window's page reveals itself too once it has started, and that reveal raises
        # and restores it: had it come after the minimize below, it would bring the application
        # back by itself.
        reveals = self.drive.wait_events("corvane:new-window-ready", 2, timeout=60, where=lambda e: e["payload"] == label)
        self.assertGreaterEqual(len(reveals), 2, "the new window's page did not reveal it")

        self.drive.call("cascade_windows_from", {"anchorLabel": "main", "stepPx": 50})
        self.settle(lambda w: (w[label]["outer_x"], w[label]["outer_y"]) == (110, 90), "cascaded one step")

        self.drive.call("stack_windows_at", {"anchorLabel": "main"})
        self.settle(lambda w: frame(w[label]) == frame(w["main"]), "stacked on main")

        self.drive.call("move_window_out_of_stack", {"label": label})
        self.settle(lambda w: (w[label]["outer_x"], w[label]["outer_y"]) == (120, 100), "moved out by 60")

        rows = {r["label"]: r for r in self.drive.call("list_corvane_windows")}
        self.assertEqual(set(rows), {"main", label})
        self.assertEqual((rows[label]["outer_x"], rows[label]["outer_y"]), (120, 100))

        # With auto-stack on, minimizing one window hides the application: both go down; bringing
        # one back restores both, stacked again.
        self.drive.call("set_window_auto_stack", {"enabled": True})
        placed = {name: frame(w) for name, w in self.windows().items()}
        self.drive.shell("minimize", {"label": label})
        # The window manager hides them with an animation and reports the passing frames
        # meanwhile; once it is done each frame is back at its own place. Bringing one back
        # before then would be a restore of a window still on its way down.
        self.settle(lambda w: all(w[name]["minimized"] and frame(w[name]) == placed[name] for name in ("main", label)),
                    "both minimized")
        time.sleep(0.5)
        self.drive.shell("unminimize", {"label": "main"})
        self.settle(lambda w: not w["main"]["minimized"] and not w[label]["minimized"]
                    and frame(w[label]) == frame(w["main"]), "both restored and stacked")


if __name__ == "__main__":
    unittest.main()
