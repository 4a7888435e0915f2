"""Shared set-up of the workspace viewer's end-to-end tests: a real GTK window under Xvfb (with
openbox, so focus and dialogs behave as on a desktop), workspaces the tests build, and helpers
that read the page and the menus. Screenshots go to /tmp/shots/ for a person to look at."""

import base64
import json
import os
import shutil
import stat
import subprocess
import tempfile
import time
import unicodedata
import unittest

from drive_util import EXECUTABLE, CommandFailed, Drive, poll_eval
import requires

SHOTS = os.environ.get("CORVANE_SHOTS_DIR", "/tmp/shots")

# Runs the app under openbox on the display xvfb-run made, and tells the test which display
# that is, so xdotool can type into the app's own dialogs.
WRAPPER = """#!/bin/sh
openbox --sm-disable </dev/null >/dev/null 2>&1 &
i=0
while [ $i -lt 200 ]; do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05; i=$((i + 1))
done
printf '%s\\n%s\\n' "$DISPLAY" "$XAUTHORITY" > "$CORVANE_TEST_DISPLAY_FILE"
exec "$CORVANE_REAL_EXECUTABLE" "$@"
"""

DESKTOP_TOOLS = ("xvfb-run", "openbox", "xprop", "xdotool")
HAVE_DESKTOP_TOOLS = all(shutil.which(p) for p in DESKTOP_TOOLS)
# For the checks that type and click in the real desktop: without these tools they skip, or fail
# when CI is set.
needs_desktop_tools = requires.programs(*DESKTOP_TOOLS)


def nfd(text):
    return unicodedata.normalize("NFD", text)


def nfc(text):
    return unicodedata.normalize("NFC", text)


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    mode = "wb" if isinstance(content, bytes) else "w"
    with open(path, mode) as f:
        f.write(content)


def make_png(width, height, pixel):
    """A valid RGB PNG whose pixel (x, y) is `pixel(x, y)` (an (r, g, b) tuple)."""
    import struct
    import zlib

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class ViewerTestCase(unittest.TestCase):
    """One GTK app per test, in its own temporary root (HOME, XDG folders, drive state)."""

    DARK = False

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-viewer-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.home = os.path.join(self.root, "home")
        self.drive = None

    def start(self, dark=None, executable=None, env=None):
        """Starts (or starts again, with the same HOME) the app with real windows; returns once
        the main page has decided what to show. `executable` runs instead of the app (a wrapper
        that ends by running the app); `env` sets variables of its environment (None removes one)."""
        self.drive = Drive(self.root)
        changes = env or {}
        env = self.drive.env
        for name, value in changes.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        if executable:
            env["CORVANE_EXECUTABLE"] = executable
        if dark if dark is not None else self.DARK:
            env["GTK_THEME"] = "Adwaita:dark"
        self.display_file = os.path.join(self.root, "display")
        if HAVE_DESKTOP_TOOLS:
            wrapper = os.path.join(self.root, "with-openbox")
            with open(wrapper, "w") as f:
                f.write(WRAPPER)
            os.chmod(wrapper, stat.S_IRWXU)
            env["CORVANE_TEST_DISPLAY_FILE"] = self.display_file
            env["CORVANE_REAL_EXECUTABLE"] = executable or EXECUTABLE
            env["CORVANE_EXECUTABLE"] = wrapper
        self.addCleanup(self.drive.end_terminals)
        self.drive.start(gtk=True)
        self.addCleanup(self.stop)
        self.wait_for("document.getElementById('app').dataset.ready || null", "true", timeout=90)

    def stop(self):
        if self.drive is not None and self.drive.running:
            done = self.drive.stop()
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""),
                             "tools/drive stop: the app did not end cleanly on end of input")

    # --- the page -----------------------------------------------------------------------------

    def eval(self, script, label="main"):
        return self.drive.shell("eval", {"label": label, "script": script})

    def wait_for(self, script, expected, timeout=45.0, label="main"):
        done, value = poll_eval(self.drive, script, expected, timeout, label=label)
        if not done:
            self.fail(f"{script} gave {value!r}, expected {expected!r}")
        return value

    def wait_until(self, check, what, timeout=45.0):
        """Polls `check()` (any Python callable) until it gives a true value, which it returns."""
        deadline = time.monotonic() + timeout
        last = None
        error = None
        while time.monotonic() < deadline:
            try:
                last = check()
            except (CommandFailed, OSError, ValueError, KeyError, IndexError, subprocess.SubprocessError) as e:
                last, error = None, e
            if last:
                return last
            time.sleep(0.2)
        # The last failure of the check itself says more than "None" when a page stopped answering.
        self.fail(f"{what}: last seen {last!r}" + (f" (last error: {type(error).__name__}: {error})" if error else ""))

    def tree_names(self):
        return self.eval("[...document.querySelectorAll('.tree-row[data-path]')].map(r => r.querySelector('.tree-name').textContent)")

    def tab_titles(self):
        return self.eval("[...document.querySelectorAll('.tab .tab-title')].map(t => t.textContent)")

    def notices(self):
        return self.eval("[...document.querySelectorAll('.notice-text')].map(n => n.textContent)")

    def watch_notices(self):
        """Collects every notice shown from now on in `window.__seenNotices`, however briefly."""
        self.eval("window.__seenNotices = []; new MutationObserver(() => { for (const n of document.querySelectorAll('.notice-text'))"
                  " if (!window.__seenNotices.includes(n.textContent)) window.__seenNotices.push(n.textContent); })"
                  ".observe(document.body, { childList: true, subtree: true, characterData: true }); null")

    def seen_notices(self):
        return self.eval("window.__seenNotices || []")

    def click_row(self, path):
        self.assertTrue(self.eval("(() => { const r = [...document.querySelectorAll('.tree-row[data-path]')]"
                                  f".find(r => r.dataset.path === {json.dumps(path)}); if (!r) return false;"
                                  " r.querySelector('.tree-name').click(); return true; })()"), f"no tree row for {path}")

    def editor_text(self):
        """The text of the active pane's editor (the code editor's lines, or the plain text area)."""
        return self.eval("(() => { const v = [...document.querySelectorAll('.pane:not([hidden]) .pane-view')]"
                         ".find(p => !p.hidden); if (!v) return null;"
                         " const lines = v.querySelectorAll('.cm-line');"
                         " if (lines.length) return [...lines].map(l => l.textContent).join('\\n');"
                         " const area = v.querySelector('textarea'); return area ? area.value : null; })()")

    def type_into_editor(self, text):
        """Types at the end of the active editor as a person would (through the editing command
        the editor listens to)."""
        script = ("(() => { const v = [...document.querySelectorAll('.pane:not([hidden]) .pane-view')].find(p => !p.hidden);"
                  " const target = v && (v.querySelector('.cm-content') || v.querySelector('textarea'));"
                  " if (!target) return false; target.focus();"
                  " if (target.tagName === 'TEXTAREA') { target.selectionStart = target.selectionEnd = target.value.length; }"
                  " else { const s = getSelection(); s.selectAllChildren(target); s.collapseToEnd(); }"
                  f" return document.execCommand('insertText', false, {json.dumps(text)}); }})()")
        self.assertTrue(self.wait_until(lambda: self.eval(script), "the editor took the text"))

    def snapshot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        png = base64.b64decode(self.drive.shell("snapshot", {"label": "main"}))
        path = os.path.join(SHOTS, f"{name}.png")
        with open(path, "wb") as f:
            f.write(png)
        return path

    # --- the app around the page ------------------------------------------------------------

    def window_menu_entries(self):
        """Labels of the Window menu's entries after its nine fixed items."""
        return [i.get("label") for i in self.drive.shell("menu")[4]["items"][9:] if not i.get("separator")]

    def choose(self, item_id):
        self.drive.shell("choose_menu", {"id": item_id})

    def open_folder_from_menu(self, path):
        self.drive.shell("dialog_answer", {"paths": [path]})
        self.choose("open_folder")

    def wait_workspace_open(self, path, timeout=45.0):
        self.wait_until(lambda: path in self.eval("document.querySelector('.sidebar-title').title") and
                        self.tree_names() is not None, f"{path} open in the window", timeout=timeout)

    def recent(self):
        with open(os.path.join(self.home, ".corvane", "recent.json")) as f:
            return json.load(f)

    def x_env(self):
        with open(self.display_file) as f:
            display, xauthority = f.read().split("\n")[:2]
        return dict(os.environ, DISPLAY=display, XAUTHORITY=xauthority)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.x_env(), capture_output=True, text=True, timeout=30,
                              check=True).stdout

    def workspace(self, name, files):
        """Makes a workspace folder under HOME with the given files (relative path → content)."""
        root = os.path.join(self.home, name)
        os.makedirs(root, exist_ok=True)
        for rel, content in files.items():
            if rel.endswith("/"):
                os.makedirs(os.path.join(root, rel), exist_ok=True)
            else:
                write(os.path.join(root, rel), content)
        return root
