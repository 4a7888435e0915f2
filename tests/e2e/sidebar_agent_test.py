#!/usr/bin/env python3
"""The agent sidebar in the real GTK window under Xvfb: a region dragged over the viewer with the
real pointer reaches the bridge, the scope switches change what the prompt hook prints, and an AI
write run by the fake agent kit in a folder without git goes through the git offer, shows its
diff, and undoes. Screenshots go to CORVANE_SHOTS_DIR (default /tmp/shots-21) to be looked at."""

import base64
import json
import os
import re
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import EXECUTABLE, SOURCE_DIR, pointer_offset  # noqa: E402
from viewer_util import ViewerTestCase, needs_desktop_tools  # noqa: E402

SHOTS = os.environ.get("CORVANE_AGENT_SHOTS_DIR", "/tmp/shots-21")
KIT = os.path.join(SOURCE_DIR, "tests", "support", "fake-agents")


class SidebarCase(ViewerTestCase):
    def setUp(self):
        super().setUp()
        # The fake agent kit first on PATH, and a key store that needs no session bus.
        saved = {k: os.environ.get(k) for k in ("PATH", "FAKE_AGENT_LOG", "CORVANE_KEYSTORE")}

        def restore():
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        self.addCleanup(restore)
        os.environ["PATH"] = KIT + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
        os.environ["FAKE_AGENT_LOG"] = os.path.join(self.root, "agents.log")
        os.environ["CORVANE_KEYSTORE"] = "memory"

    def snapshot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        png = base64.b64decode(self.drive.shell("snapshot", {"label": "main"}))
        with open(os.path.join(SHOTS, f"{name}.png"), "wb") as f:
            f.write(png)

    # --- the bridge, as an agent reaches it ---------------------------------------------------

    def ask(self, request):
        stderr_path = os.path.join(self.drive.env["CORVANE_DRIVE_DIR"], "app.stderr")
        with open(stderr_path, encoding="utf-8", errors="replace") as f:
            port = int(re.search(r"\[mcp-bridge\] listening on 127\.0\.0\.1:(\d+)\n", f.read()).group(1))
        with open(os.path.join(self.home, ".corvane", "mcp-bridge.token")) as f:
            token = f.read().strip()
        with socket.create_connection(("127.0.0.1", port), timeout=60) as conn:
            conn.sendall((token + "\n" + json.dumps(request) + "\n").encode())
            conn.shutdown(socket.SHUT_WR)
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        return json.loads(data.decode().splitlines()[0])

    def snapshot_context(self):
        done = subprocess.run([EXECUTABLE, "--snapshot"], env=self.drive.env, capture_output=True, text=True,
                              timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        return json.loads(done.stdout)["hookSpecificOutput"]["additionalContext"]

    # --- the page ---------------------------------------------------------------------------

    def open_workspace_with(self, files, open_file=None):
        folder = self.workspace("ws", files)
        self.start()
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder)
        if open_file:
            self.wait_until(lambda: open_file in self.tree_names(), "the file in the tree")
            self.click_row(os.path.join(folder, open_file))
            self.wait_until(lambda: self.tab_titles() == [open_file], "the file's tab")
        return folder

    def open_sidebar(self):
        self.eval("document.getElementById('toggle-agent-sidebar').click(); null")
        self.wait_for("(() => { const s = document.getElementById('agent-sidebar');"
                      " return !!s && s.offsetWidth > 0 && document.querySelectorAll('#agent-scope input').length; })()", 6)

    def scope_checked(self):
        return self.eval("Object.fromEntries([...document.querySelectorAll('#agent-scope input')]"
                         ".map(i => [i.dataset.scope, i.checked]))")

    def window_geometry(self):
        window = self.xdotool("getactivewindow").strip()
        shell = dict(line.split("=", 1) for line in self.xdotool("getwindowgeometry", "--shell", window).split())
        return {k: int(shell[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")}

    def page_to_screen(self):
        """Where the page's viewport sits on the screen: the real pointer is moved and the page
        says where it saw it."""
        g = self.window_geometry()
        return pointer_offset(self.eval, lambda x, y: self.xdotool("mousemove", str(x), str(y)),
                              g["X"] + g["WIDTH"] // 2, g["Y"] + g["HEIGHT"] // 2)


@needs_desktop_tools
class RegionAndScope(SidebarCase):
    def test_a_dragged_region_reaches_the_bridge_and_the_scope_switches_change_the_snapshot(self):
        self.open_workspace_with({"page.md": "# A page\n\n" + "Some words to capture. " * 40 + "\n"}, "page.md")
        self.open_sidebar()
        self.assertEqual(self.scope_checked(), {"file": True, "workspace": True, "text": False, "html": False,
                                                "element": False, "region": False})
        before = self.snapshot_context()
        self.assertIn("- Workspace root:", before)
        self.assertNotIn("Region capture is available", before)

        panes = self.eval("(() => { const r = document.querySelector('.panes').getBoundingClientRect();"
                          " return [r.left, r.top, r.width, r.height]; })()")
        left, top = int(panes[0] + 40), int(panes[1] + 30)
        right, bottom = left + 160, top + 90
        self.eval("window.__regionEvents = []; addEventListener('corvane:user-action:region_captured',"
                  " e => window.__regionEvents.push(e.detail)); null")
        self.eval("document.getElementById('agent-capture-region').click(); null")
        self.wait_for("!!document.querySelector('.agent-region-layer')", True)
        # The capture layer covers the document's frame, so the page itself sees the pointer there.
        ox, oy = self.page_to_screen()
        self.xdotool("mousemove", str(left + ox), str(top + oy))
        self.xdotool("mousedown", "1")
        for step in range(1, 6):
            self.xdotool("mousemove", str(left + ox + (right - left) * step // 5), str(top + oy + (bottom - top) * step // 5))
        self.xdotool("mouseup", "1")
        self.wait_for("document.querySelectorAll('#agent-regions .agent-region').length", 1)

        listed = self.ask({"kind": "region_list"})
        self.assertTrue(listed["ok"], listed)
        self.assertEqual(listed["data"]["count"], 1)
        [entry] = listed["data"]["regions"]
        self.assertEqual((entry["index"], entry["source"]), (1, "page.md"))
        current = self.ask({"kind": "region_png"})
        self.assertTrue(current["ok"], current)
        self.assertEqual(current["data"]["base64"], entry["base64"])
        png = base64.b64decode(entry["base64"])
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        width, height = int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")
        # The pointer's rectangle, in page pixels (the display's scale is 1 under Xvfb).
        self.assertEqual((width, height), (right - left, bottom - top))
        self.assertEqual(self.eval("window.__regionEvents"),
                         [{"x": left, "y": top, "w": right - left, "h": bottom - top}])

        # Regions are offered to agents only once the person allows it; the workspace can be
        # withheld.
        self.eval("document.querySelector('#agent-scope input[data-scope=region]').click(); null")
        self.eval("document.querySelector('#agent-scope input[data-scope=workspace]').click(); null")
        self.wait_until(lambda: "Region capture is available" in self.snapshot_context(), "the region in the snapshot")
        after = self.snapshot_context()
        self.assertNotIn("- Workspace root:", after)
        scope = self.ask({"kind": "snapshot"})["data"]["scope_active"]
        self.assertEqual(scope, {"element": False, "file": True, "html": False, "region": True, "text": False,
                                 "workspace": False})
        self.snapshot("agent-sidebar")

        # Removing the region clears both views of it.
        self.eval("document.querySelector('#agent-regions .agent-region-remove').click(); null")
        self.wait_until(lambda: self.ask({"kind": "region_list"})["data"]["count"] == 0, "the emptied list")
        self.assertFalse(self.ask({"kind": "region_png"})["ok"])

        # Agent settings: one row per provider; connecting Claude Code writes its entry, the scope
        # selector rewrites it, disconnecting removes it.
        rows = "[...document.querySelectorAll('#agent-providers .agent-provider')]"
        self.wait_for(f"{rows}.map(r => r.dataset.provider).join()", "claude_code,codex,gemini,claude_desktop,cursor")
        self.assertRegex(self.eval("document.getElementById('agent-port').textContent"), r"^Bridge listening on port \d+$")
        claude = "document.querySelector('#agent-providers [data-provider=claude_code]')"
        self.eval(f"{claude}.querySelector('.agent-connect').click(); null")
        self.wait_for(f"!!{claude}.querySelector('.agent-dot.on')", True)
        self.assertEqual(self.eval(f"{claude}.querySelector('.agent-muted').textContent"),
                         "→ " + os.path.realpath(EXECUTABLE))
        self.eval(f"(() => {{ const s = {claude}.querySelector('.agent-provider-scope'); s.value = 'viewer';"
                  " s.dispatchEvent(new Event('change')); })(); null")
        self.wait_for(f"{claude}.querySelector('.agent-provider-scope').value", "viewer")

        # The entry is rewritten once the app has answered the change.
        def entry():
            with open(os.path.join(self.home, ".claude.json")) as f:
                return json.dumps(json.load(f)["mcpServers"])
        self.wait_until(lambda: "viewer" in entry(), "the entry rewritten for the viewer scope")
        self.eval("document.getElementById('agent-settings').scrollIntoView(); null")
        self.snapshot("agent-sidebar-settings")
        self.eval(f"{claude}.querySelector('.agent-disconnect').click(); null")
        self.wait_for(f"!!{claude}.querySelector('.agent-connect')", True)


@needs_desktop_tools
class AiWrite(SidebarCase):
    def test_a_write_in_a_folder_without_git_sets_git_up_runs_shows_its_diff_and_undoes(self):
        folder = self.open_workspace_with({"agent-wrote.txt": "original\n"})
        self.open_sidebar()

        # The memo: typed, saved for agents, and marked once an agent read it through the bridge.
        self.eval("(() => { const m = document.getElementById('agent-memo'); m.value = 'Use tabs, not spaces.';"
                  " m.dispatchEvent(new Event('input')); })(); null")
        memo_file = os.path.join(folder, ".corvane", "memo.json")

        def memo_saved():
            with open(memo_file) as f:
                return json.load(f)["current"] == "Use tabs, not spaces."
        self.wait_until(memo_saved, "the memo saved")
        self.assertNotEqual(self.eval("document.getElementById('agent-memo-mark').textContent"), "read by an agent")
        read = self.ask({"kind": "workspace_memo"})
        self.assertEqual((read["ok"], read["data"]["memo"]), (True, "Use tabs, not spaces."), read)
        self.wait_for("document.getElementById('agent-memo-mark').textContent", "read by an agent")
        self.wait_for("(document.getElementById('agent-git-offer') || {dataset: {}}).dataset.state || null", "norepo")
        self.eval("(() => { const p = document.getElementById('agent-write-prompt');"
                  " p.value = 'Rewrite the note [fake:write]'; document.querySelector('.agent-write-run').click(); })(); null")
        # The run is refused until git is set up; the prompt is kept for it.
        self.wait_for("!!document.querySelector('#agent-git-offer .agent-muted')", True)
        self.eval("document.querySelector('.agent-git-setup').click(); null")
        diff = self.wait_until(lambda: self.eval("(document.getElementById('agent-diff') || {}).textContent || null"),
                               "the write's diff", timeout=120)
        self.assertIn("-original", diff)
        self.assertIn("+written by the agent", diff)
        self.assertIsNone(self.eval("document.getElementById('agent-git-offer')"))
        with open(os.path.join(folder, "agent-wrote.txt")) as f:
            self.assertEqual(f.read(), "written by the agent\n")
        self.assertTrue(os.path.isdir(os.path.join(folder, ".git")))
        self.snapshot("agent-sidebar-write")

        self.wait_for("document.querySelector('.agent-undo').disabled", False)
        self.eval("document.querySelector('.agent-undo').click(); null")
        self.wait_for("document.querySelector('.agent-redo').disabled", False)
        with open(os.path.join(folder, "agent-wrote.txt")) as f:
            self.assertEqual(f.read(), "original\n")


if __name__ == "__main__":
    unittest.main()
