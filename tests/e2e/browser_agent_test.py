"""The agent browser end to end: the app runs headless with a real headless Chromium, fixture pages
come from a local HTTP server of this test, and agents' requests arrive over the bridge (the
token line and one request line). One app and one browser serve the whole file; the tests run in
order of their names because they share that browser."""

import base64
import http.server
import json
import os
import re
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import shutil
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bridge_test import app_stderr  # noqa: E402
from drive_util import CommandFailed, Drive  # noqa: E402

UNKNOWN_KEY = ("unknown key: enter (use Enter, Tab, Escape, Backspace, Delete, ArrowUp, ArrowDown, ArrowLeft, "
               "ArrowRight, PageUp, PageDown, Home, End)")
PERSON_DRIVES = "the person is driving the browser right now"
STOPPED = "the person stopped this browser task. Do not retry it"

PAGES = {
    "form.html": """<!doctype html><title>Form</title>
<form action="done.html" method="get"><input id="name" name="name" placeholder="Your name" autocomplete="off">
<input id="pw" name="pw" type="password" placeholder="Secret word"></form>""",
    "done.html": "<!doctype html><title>Done</title><p>Thanks for the form</p>",
    "alert.html": """<!doctype html><title>Alert</title>
<button style="width:200px;height:60px" onclick="alert('hello there')">Alert me</button>""",
    "tall.html": """<!doctype html><html style="margin:0"><title>Tall</title>
<body style="margin:0"><div style="height:3000px;width:400px;background:linear-gradient(red,blue)"></div></body></html>""",
    "links.html": "<!doctype html><title>Links</title>" + "".join(
        f'<a href="/l{i}" id="l{i}">link {i}</a> ' for i in range(250)),
    "long.html": "<!doctype html><title>Long</title><p>" + ("가나다라마바사아자 " * 2500) + "</p>",
    "news.html": "<!doctype html><title>News | Today</title><p>The news</p>",
    "popper.html": """<!doctype html><title>Popper</title>
<button style="width:300px;height:80px" onclick="window.open('/closer.html')">Open the popup</button>""",
    "closer.html": """<!doctype html><title>Closer</title>
<button style="width:300px;height:80px" onclick="window.close()">Close this window</button>""",
    "log.html": """<!doctype html><title>Log</title><body style="margin:0;height:5000px;width:5000px">
<script>window.log=[];
["mousemove","mousedown","mouseup","click","contextmenu"].forEach(function(t){
  document.addEventListener(t,function(e){window.log.push([t,e.clientX,e.clientY,e.button,e.buttons]);});});
document.addEventListener("contextmenu",function(e){e.preventDefault();});
</script></body>""",
}


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def chromium_pids(marker):
    """The processes whose command line names `marker` (our own profile folder)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if marker.encode() in cmdline:
            found.append(int(entry))
    return found


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
    return struct.unpack(">II", data[16:24])


class BrowserAgentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="corvane-browser-e2e-")
        cls.site = os.path.join(cls.root, "site")
        os.makedirs(cls.site)
        for name, text in PAGES.items():
            with open(os.path.join(cls.site, name), "w", encoding="utf-8") as f:
                f.write(text)
        handler = lambda *a, **k: QuietHandler(*a, directory=cls.site, **k)  # noqa: E731
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        cls.base = f"http://127.0.0.1:{cls.server.server_address[1]}/"
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()

        cls.drive = Drive(cls.root)
        cls.drive.env["CORVANE_BROWSER_HEADLESS"] = "1"
        cls.drive.start()
        match = re.search(r"\[mcp-bridge\] listening on 127\.0\.0\.1:(\d+)\n", app_stderr(cls.drive))
        assert match, app_stderr(cls.drive)
        cls.port = int(match.group(1))
        with open(os.path.join(cls.drive.env["HOME"], ".corvane", "mcp-bridge.token")) as f:
            cls.token = f.read().strip()
        cls.ws = os.path.realpath(os.path.join(cls.root, "ws"))
        os.makedirs(cls.ws)
        cls.drive.call("mcp_bridge_set_workspace_root", {"path": cls.ws})
        cls.drive.call("agent_browser_set_active", {"key": cls.ws})
        opened = cls.ask_class({"kind": "browser_open", "url": cls.base + "form.html"}, timeout=90)
        assert opened.get("ok") is True, opened
        cls.opened = opened["data"]

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.drive.running:
                cls.drive.stop()
        finally:
            cls.server.shutdown()
            shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def ask_class(cls, request, timeout=60.0):
        with socket.create_connection(("127.0.0.1", cls.port), timeout=timeout) as conn:
            conn.sendall((cls.token + "\n" + json.dumps(request) + "\n").encode())
            conn.shutdown(socket.SHUT_WR)
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        return json.loads(data.decode())

    def ask(self, request, timeout=60.0):
        return self.ask_class(request, timeout)

    def ok(self, request, timeout=60.0):
        answer = self.ask(request, timeout)
        self.assertTrue(answer.get("ok"), answer)
        return answer.get("data", {})

    def error(self, request, timeout=60.0):
        answer = self.ask(request, timeout)
        self.assertIn("error", answer, answer)
        return answer["error"]

    def goto(self, page):
        self.ok({"kind": "browser_navigate", "url": self.base + page})

    def test_01_open_shows_the_page_and_streams_frames(self):
        self.assertEqual(self.opened["url"], self.base + "form.html")
        self.assertEqual(self.opened["title"], "Form")
        self.assertTrue(self.opened["opened"])
        frames = self.drive.wait_events("browser:frame", 1, timeout=60)
        self.assertTrue(frames, "no browser:frame event")
        payload = frames[0]["payload"]
        self.assertEqual(payload["key"], self.ws)
        self.assertTrue(payload["src"].startswith("data:image/jpeg;base64,"))
        self.assertEqual(base64.b64decode(payload["src"].split(",", 1)[1])[:2], b"\xff\xd8")
        self.assertGreater(payload["w"], 0)
        # The page is told after the agent has its answer: wait for the event, then count it.
        cmds = self.drive.wait_events("corvane:cmd", 1, timeout=30, where=lambda e: e["payload"].get("kind") == "open_browser")
        self.assertEqual(len(cmds), 1)
        self.assertEqual(cmds[0]["payload"], {"args": {}, "kind": "open_browser"})

    def test_02_korean_text_arrives_whole_and_enter_submits(self):
        self.goto("form.html")
        self.ok({"kind": "browser_click_text", "text": "  your NAME "})
        self.ok({"kind": "browser_type", "text": "한국어 입력"})
        value = self.ok({"kind": "browser_eval", "js": "document.querySelector('#name').value"})
        self.assertEqual(value["result"], "한국어 입력")
        self.assertEqual(self.error({"kind": "browser_key", "key": "enter"}), UNKNOWN_KEY)
        self.ok({"kind": "browser_key", "key": "Enter"})
        waited = self.ok({"kind": "browser_wait_for", "text": "Thanks for the form", "timeout_ms": 30000})
        self.assertEqual(waited["status"], "found")
        url = self.ok({"kind": "browser_current_url"})
        self.assertTrue(url["url"].startswith(self.base + "done.html?name="), url)

    def test_03_a_dialog_ends_the_click_and_is_answered(self):
        self.goto("alert.html")
        text = self.error({"kind": "browser_click_text", "text": "Alert me"}, timeout=90)
        self.assertEqual(text, "a JavaScript dialog is open: hello there; answer it with browser_dialog")
        self.assertEqual(self.ok({"kind": "browser_dialog", "accept": True})["status"], "dialog accepted")
        self.assertEqual(self.ok({"kind": "browser_dialog", "accept": True})["status"], "no dialog pending")
        self.assertIn("Alert me", self.ok({"kind": "browser_read"})["text"])

    def test_04_unresolvable_host_fails_the_navigation(self):
        text = self.error({"kind": "browser_navigate", "url": "http://no-such-host.invalid/"}, timeout=90)
        self.assertTrue(text.startswith("navigate: net::ERR_"), text)

    def test_05_read_and_extract_are_bounded(self):
        self.goto("long.html")
        self.assertEqual(len(self.ok({"kind": "browser_read"})["text"]), 20000)
        self.goto("links.html")
        elements = self.ok({"kind": "browser_extract", "selector": "a"})["elements"]
        self.assertEqual(len(elements), 200)
        self.assertEqual(elements[0], {"tag": "a", "text": "link 0", "href": "/l0", "id": "l0"})
        bad = self.error({"kind": "browser_extract", "selector": "a[["})
        self.assertTrue(bad.startswith("evaluate: "), bad)
        self.assertEqual(self.error({"kind": "browser_wait_for"}), "wait_for needs a `selector` or `text`")

    def test_06_save_page_names_the_file_from_the_title(self):
        self.goto("news.html")
        saved = self.ok({"kind": "browser_save_page", "dir": self.ws})["saved"]
        self.assertEqual(saved, os.path.join(self.ws, "News _ Today.html"))
        with open(saved, encoding="utf-8") as f:
            self.assertTrue(f.read().startswith("<!DOCTYPE html>\n<html"))
        outside = self.error({"kind": "browser_save_page", "dir": self.root})
        self.assertIn("outside", outside)

    def test_07_whole_page_screenshot_is_as_tall_as_the_page(self):
        self.goto("tall.html")
        full = self.ok({"kind": "browser_screenshot_full"})
        width, height = png_size(base64.b64decode(full["base64"], validate=True))
        self.assertEqual(height, 3000)
        view = self.ok({"kind": "browser_screenshot"})
        self.assertLess(png_size(base64.b64decode(view["base64"]))[1], 3000)

    def test_08_taking_control_stops_agent_timers_and_refuses_leased_requests(self):
        self.goto("form.html")
        self.ok({"kind": "browser_eval", "js": "window.ticks=0; setInterval(function(){window.ticks++}, 20); 'set'"})
        self.drive.call("browser_control_take")
        self.assertEqual(self.drive.call("browser_control_get")["owner"], "human")
        refused = self.error({"kind": "browser_click", "x": 5, "y": 5}, timeout=90)
        self.assertTrue(refused.startswith(PERSON_DRIVES), refused)
        ticks = self.drive.call("agent_browser_selection")  # a panel read works meanwhile
        self.assertEqual(ticks, "")
        # The agent's interval was cancelled: the registry is empty and the count stands still.
        first = self.ok({"kind": "browser_read"})  # not leased: reading is allowed
        self.assertIsNotNone(first)
        self.drive.call("browser_control_release")
        count = self.ok({"kind": "browser_eval", "js": "String(window.ticks)"})["result"]
        later = self.ok({"kind": "browser_eval", "js": "new Promise(r=>setTimeout(()=>r(String(window.ticks)),300))"})
        self.assertEqual(count, later["result"])
        self.drive.call("browser_control_cancel_ai")
        stopped = self.error({"kind": "browser_click", "x": 5, "y": 5})
        self.assertTrue(stopped.startswith(STOPPED), stopped)
        self.assertTrue(self.error({"kind": "browser_click", "x": 5, "y": 5}, timeout=90).startswith(PERSON_DRIVES))
        self.drive.call("browser_control_release")
        self.ok({"kind": "browser_click", "x": 5, "y": 5})
        controls = [e["payload"] for e in self.drive.events("browser:control")]
        self.assertTrue(controls)
        for before, after in zip(controls, controls[1:]):
            self.assertNotEqual(before, after)

    def test_09_history_moves_are_traced_without_secrets(self):
        self.goto("form.html")
        self.ok({"kind": "browser_click_text", "text": "Secret word"})
        self.ok({"kind": "browser_type", "text": "hunter2-secret"})
        self.goto("done.html")
        for kind in ("browser_back", "browser_forward", "browser_reload"):
            self.ok({"kind": kind})
        trace = os.path.join(self.ws, ".corvane", "browser-trace.jsonl")
        self.assertEqual(stat.S_IMODE(os.stat(trace).st_mode), 0o600)
        with open(trace, encoding="utf-8") as f:
            text = f.read()
        lines = [json.loads(line) for line in text.splitlines()]
        ops = [line["op"] for line in lines]
        for op in ("back", "forward", "reload"):
            self.assertIn(op, ops)
        for line in lines:
            self.assertIsInstance(line["ts"], int)
        self.assertNotIn("hunter2", text)

    def test_10_tabs_open_switch_and_close(self):
        first = self.drive.call("agent_browser_list_tabs")
        self.assertEqual(len(first), 1)
        new_id = self.ok({"kind": "browser_new_tab", "url": self.base + "news.html"})["tab_id"]
        tabs = self.ok({"kind": "browser_list_tabs"})["tabs"]
        self.assertEqual([t["id"] for t in tabs], [first[0]["id"], new_id])
        self.assertEqual([t["active"] for t in tabs], [False, True])
        self.assertEqual(self.ok({"kind": "browser_read"})["text"].strip(), "The news")
        self.ok({"kind": "browser_switch_tab", "tab_id": first[0]["id"]})
        self.assertNotEqual(self.ok({"kind": "browser_read"})["text"].strip(), "The news")
        self.assertEqual(self.error({"kind": "browser_switch_tab", "tab_id": 999}), "no such tab")
        self.ok({"kind": "browser_close_tab", "tab_id": first[0]["id"]})
        tabs = self.drive.call("agent_browser_list_tabs")
        self.assertEqual([(t["id"], t["active"]) for t in tabs], [(new_id, True)])
        self.assertTrue(self.drive.events("browser:tabs"))

    def test_11_recording_leaves_a_playable_mp4(self):
        path = os.path.join(self.ws, "clip.mp4")
        self.assertEqual(self.drive.call("agent_browser_record_start", {"path": path, "fps": 10}), path)
        self.assertFails("already recording", "agent_browser_record_start", {})
        self.goto("tall.html")
        self.ok({"kind": "browser_scroll", "dx": 0, "dy": 400})
        self.assertEqual(self.drive.call("agent_browser_record_stop"), path)
        self.assertFails("not recording", "agent_browser_record_stop")
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        self.assertGreater(float(probe.stdout.strip()), 0)

    def wait_tabs(self, wanted, what):
        deadline = time.monotonic() + 60
        while True:
            tabs = self.drive.call("agent_browser_list_tabs")
            if wanted(tabs):
                return tabs
            if time.monotonic() > deadline:
                self.fail(f"{what}: {tabs}")
            time.sleep(0.1)

    # How the page sees the agents' timer registry: the set-up script gives every document one
    # that the window's key listing leaves out; an agent script alone would add a listed one.
    SETUP_SEEN = ("(() => { const d = Object.getOwnPropertyDescriptor(window, '__corvaneAiTimers');"
                  " return d ? (d.enumerable ? 'listed' : 'set up') : 'none'; })()")

    def test_12_a_popup_is_set_up_and_leaves_the_tabs_when_it_closes_itself(self):
        self.goto("popper.html")
        before = self.drive.call("agent_browser_list_tabs")
        opener = next(t["id"] for t in before if t["active"])
        self.ok({"kind": "browser_click_text", "text": "Open the popup"})
        tabs = self.wait_tabs(lambda tabs: len(tabs) == len(before) + 1 and tabs[-1]["active"]
                              and tabs[-1]["url"].endswith("/closer.html"), "the popup as the active tab")
        popup = tabs[-1]["id"]
        # The document the popup had already started, and the next one it loads.
        self.assertEqual(self.ok({"kind": "browser_eval", "js": self.SETUP_SEEN})["result"], "set up")
        self.goto("closer.html?again")
        self.assertEqual(self.ok({"kind": "browser_eval", "js": self.SETUP_SEEN})["result"], "set up")

        # The page may be gone before the click's last step is answered: only its effect counts.
        self.ask({"kind": "browser_click_text", "text": "Close this window"})
        tabs = self.wait_tabs(lambda tabs: popup not in [t["id"] for t in tabs], "the popup gone from the tabs")
        self.assertEqual([t["id"] for t in tabs], [t["id"] for t in before])
        self.assertEqual([t["id"] for t in tabs if t["active"]], [opener])
        # The session works on the opener's page again.
        self.goto("done.html")
        self.assertEqual(self.ok({"kind": "browser_read"})["text"].strip(), "Thanks for the form")
        announced = self.drive.events("browser:tabs")
        self.assertEqual([t["id"] for t in announced[-1]["payload"]["tabs"]], [t["id"] for t in before])

    def page_log(self):
        return json.loads(self.ok({"kind": "browser_eval", "js": "JSON.stringify(window.log)"})["result"])

    def test_13_pointer_input_sends_the_planned_events(self):
        self.goto("log.html")
        self.ok({"kind": "browser_click", "x": 30, "y": 40})
        self.assertEqual([e[0] for e in self.page_log()], ["mousedown", "mouseup", "click"])
        self.assertEqual(self.page_log()[0], ["mousedown", 30, 40, 0, 1])

        self.goto("log.html")
        self.ok({"kind": "browser_right_click", "x": 50, "y": 60})
        # Where the menu event falls (on press or release) is the platform's choice.
        self.assertEqual(sorted((e[0], e[3]) for e in self.page_log()),
                         [("contextmenu", 2), ("mousedown", 2), ("mouseup", 2)])

        self.goto("log.html")
        self.ok({"kind": "browser_hover", "x": 70, "y": 80})
        self.assertEqual(self.page_log(), [["mousemove", 70, 80, 0, 0]])

        self.goto("log.html")
        self.ok({"kind": "browser_drag", "x1": 100, "y1": 100, "x2": 200, "y2": 300})
        events = [(e[0], e[1], e[2], e[4]) for e in self.page_log()]
        self.assertEqual(events, [("mousedown", 100, 100, 1), ("mousemove", 120, 140, 1), ("mousemove", 140, 180, 1),
                                  ("mousemove", 160, 220, 1), ("mousemove", 180, 260, 1), ("mousemove", 200, 300, 1),
                                  ("mouseup", 200, 300, 0), ("click", 200, 300, 0)])

        self.goto("log.html")
        self.ok({"kind": "browser_scroll", "dx": 12.9, "dy": 30.7})
        self.ok({"kind": "browser_scroll", "dx": -7.99, "dy": -0.5})
        self.assertEqual(self.ok({"kind": "browser_eval", "js": "window.scrollX+','+window.scrollY"})["result"], "5,30")

    def test_14_waits_and_a_script_that_never_returns_end_in_time(self):
        self.goto("form.html")
        self.assertEqual(self.ok({"kind": "browser_wait_for", "selector": "#never", "text": "Form",
                                  "timeout_ms": 300})["status"], "timeout (300ms) — not found yet")
        self.assertEqual(self.ok({"kind": "browser_wait_for", "selector": "#name"})["status"], "found")
        hung = self.error({"kind": "browser_eval", "js": "while (true) {}"}, timeout=120)
        self.assertTrue(hung.startswith("evaluate: "), hung)
        # The page is usable again at once.
        self.assertEqual(self.ok({"kind": "browser_eval", "js": "document.title"})["result"], "Form")

    def test_15_saving_over_a_planted_link_is_refused_and_a_replaced_file_is_kept(self):
        self.goto("news.html")
        target = os.path.join(self.ws, "planted.html")
        outside = os.path.join(self.root, "outside.txt")
        with open(outside, "w") as f:
            f.write("keep")
        os.symlink(outside, target)
        refused = self.error({"kind": "browser_save_page", "dir": self.ws, "filename": "planted"})
        self.assertTrue(refused.startswith(f"save_page write {target}: "), refused)
        with open(outside) as f:
            self.assertEqual(f.read(), "keep")
        first = self.ok({"kind": "browser_save_page", "dir": self.ws, "filename": "twice"})["saved"]
        self.ok({"kind": "browser_save_page", "dir": self.ws, "filename": "twice"})
        backups = [n for n in os.listdir(self.ws) if n.startswith("twice.html.") and n.endswith(".bak")]
        self.assertEqual(len(backups), 1, os.listdir(self.ws))
        self.assertTrue(os.path.exists(first))

    def test_16_panel_commands_relay_frames_and_restore_tabs(self):
        relayed = self.drive.call("agent_browser_relay_frame", {"since": 0})
        self.assertTrue(relayed["running"])
        self.assertGreater(relayed["seq"], 0)
        self.assertTrue(relayed["frame"].startswith("data:image/jpeg;base64,"))
        before = len(self.drive.call("agent_browser_list_tabs"))
        tabs = self.drive.call("agent_browser_load_tabs",
                               {"urls": [self.base + "news.html", self.base + "form.html"], "activeIndex": 0})
        self.assertEqual(len(tabs), before + 2)
        self.assertEqual([t["active"] for t in tabs[-2:]], [True, False])
        self.assertEqual(self.drive.call("agent_browser_tabs_for_key", {"key": self.ws}), tabs)
        self.assertEqual(self.drive.call("agent_browser_tabs_for_key", {"key": "/no/such/key"}), [])
        self.drive.call("agent_browser_select_all")
        self.assertIn("The news", self.drive.call("agent_browser_selection"))
        for tab in tabs[-2:]:
            self.drive.call("agent_browser_close_tab", {"tabId": tab["id"]})
        self.assertEqual(len(self.drive.call("agent_browser_list_tabs")), before)

    def viewport(self):
        """The active page's size as it sees itself, and as its viewport screenshot shows it."""
        inner = self.ok({"kind": "browser_eval", "js": "innerWidth + 'x' + innerHeight"})["result"]
        width, height = png_size(base64.b64decode(self.ok({"kind": "browser_screenshot"})["base64"]))
        return inner, f"{width}x{height}"

    def test_17_every_page_has_the_viewport_asked_for(self):
        # The browser's own frame is not taken from the page, headless or not.
        for width, height in ((1280, 800), (800, 600)):
            self.ok({"kind": "browser_open", "url": self.base + "popper.html", "width": width, "height": height},
                    timeout=90)
            self.assertEqual(self.viewport(), (f"{width}x{height}",) * 2)
        # Pages the session attaches later: a page's popup and a new tab.
        before = self.drive.call("agent_browser_list_tabs")
        self.ok({"kind": "browser_click_text", "text": "Open the popup"})
        self.wait_tabs(lambda tabs: len(tabs) == len(before) + 1 and tabs[-1]["active"]
                       and tabs[-1]["url"].endswith("/closer.html"), "the popup as the active tab")
        self.assertEqual(self.viewport(), ("800x600",) * 2)
        self.ok({"kind": "browser_new_tab", "url": self.base + "news.html"})
        self.assertEqual(self.viewport(), ("800x600",) * 2)
        # The panel's resize still sets the size.
        self.drive.call("agent_browser_resize", {"width": 900, "height": 700})
        self.assertEqual(self.viewport(), ("900x700",) * 2)

    def test_99_closing_the_last_tab_ends_the_session_and_exit_leaves_no_browser(self):
        profiles = os.path.join(self.drive.env["XDG_DATA_HOME"], "com.velmora.corvane-pro", "browser-profiles")
        self.assertTrue(chromium_pids(profiles))
        self.ok({"kind": "browser_new_tab", "url": ""})
        for tab in self.drive.call("agent_browser_list_tabs"):
            self.ok({"kind": "browser_close_tab", "tab_id": tab["id"]})
        self.assertEqual(self.drive.call("agent_browser_status"), {"key": self.ws, "running": False, "recording": False})
        self.assertEqual(self.error({"kind": "browser_read"}), "no active browser session (call browser_open first)")
        self.ok({"kind": "browser_open", "url": self.base + "news.html"}, timeout=90)
        self.assertTrue(chromium_pids(profiles))
        done = self.drive.stop()
        self.assertEqual(done.returncode, 0, done.stderr)
        deadline = time.monotonic() + 30
        while chromium_pids(profiles) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(chromium_pids(profiles), [])

    def assertFails(self, text, name, args=None):
        with self.assertRaises(CommandFailed) as failure:
            self.drive.call(name, args)
        self.assertEqual(failure.exception.text, text)


if __name__ == "__main__":
    unittest.main()
