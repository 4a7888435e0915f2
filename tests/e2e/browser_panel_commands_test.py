"""The browser panel's navigation, view, pointer and keyboard commands end to end: the app runs
headless with a real headless Chromium, the fixture pages come from this test's own HTTP server,
and the commands are called through tools/drive as the panel calls them. The page is read back
through the agent bridge (browser_eval), and the action trace from the workspace's folder. One
app and one browser serve the whole file; the tests run in the order of their names."""

import http.server
import json
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bridge_test import app_stderr  # noqa: E402
from drive_util import CommandFailed, Drive  # noqa: E402

ROW = ('<li class="item"><a class="name" href="/product/{i}">Folding desk model {i}</a>'
       '<span class="price">₩12,000</span><span class="rating">4.5 (120)</span></li>')
LIST = '<ul class="results">' + "".join(ROW.format(i=i) for i in range(10)) + "</ul>"


def nested(sections):
    """A page of `sections` like sections, the third of which holds the 10-row list."""
    parts = []
    for i in range(sections):
        inner = LIST if i == 2 else f"<p>Plain text of section {i}</p>"
        parts.append(f'<section class="block"><h2>Section heading {i}</h2>{inner}</section>')
    return f'<!doctype html><meta charset="utf-8"><title>Nested</title><div id="page">{"".join(parts)}</div>'


PAGES = {
    "results.html": ('<!doctype html><meta charset="utf-8"><title>Results</title>'
                     '<input id="q" type="search" placeholder="Search products">' + LIST),
    "nest5.html": nested(5),
    "footnotes.html": ('<!doctype html><meta charset="utf-8"><title>Notes</title><div class="results">'
                       + "".join(f'<a class="card" href="/item/{i}"><span class="t">Item title {i} here</span>'
                                 f'<span class="p">$19.99</span></a>' for i in range(30))
                       + '</div><ol class="notes">'
                       + "".join(f'<li class="note">Footnote number {i} with text</li>' for i in range(179))
                       + "</ol>"),
    "nest12.html": nested(12),
    "form.html": """<!doctype html><meta charset="utf-8"><title>Form</title><body style="margin:0">
<input id="name" style="position:absolute;left:10px;top:10px;width:200px;height:30px">
<input id="pw" type="password" style="position:absolute;left:10px;top:60px;width:200px;height:30px">
<button id="btn" style="position:absolute;left:10px;top:110px;width:200px;height:40px">Buy Now</button>
<a id="link" href="#x" style="position:absolute;left:10px;top:170px;width:200px;height:30px;display:block">A link</a>
</body>""",
    "log.html": """<!doctype html><meta charset="utf-8"><title>Log</title><body style="margin:0;height:5000px">
<input id="field" style="position:absolute;left:10px;top:10px;width:300px;height:30px">
<script>window.log=[];
["mousedown","mouseup","mousemove","dblclick","keydown"].forEach(function(t){
  document.addEventListener(t,function(e){window.log.push([t,e.buttons===undefined?null:e.buttons,e.key||null]);});});
</script></body>""",
}


class FixtureHandler(http.server.SimpleHTTPRequestHandler):
    released = threading.Event()

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/hold":
            # Keeps an agent's script, and so its lease, running until the test lets go.
            self.released.wait(60)
            body = b"released"
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()


class BrowserPanelCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="corvane-panel-commands-")
        cls.site = os.path.join(cls.root, "site")
        os.makedirs(cls.site)
        for name, text in PAGES.items():
            with open(os.path.join(cls.site, name), "w", encoding="utf-8") as f:
                f.write(text)
        handler = lambda *a, **k: FixtureHandler(*a, directory=cls.site, **k)  # noqa: E731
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
        cls.trace_path = os.path.join(cls.ws, ".corvane", "browser-trace.jsonl")
        cls.drive.call("mcp_bridge_set_workspace_root", {"path": cls.ws})
        cls.drive.call("agent_browser_set_active", {"key": cls.ws})
        cls.drive.call("agent_browser_start", {"url": "about:blank", "key": cls.ws})

    @classmethod
    def tearDownClass(cls):
        try:
            FixtureHandler.released.set()
            if cls.drive.running:
                cls.drive.stop()
        finally:
            cls.server.shutdown()
            cls.server.server_close()
            shutil.rmtree(cls.root, ignore_errors=True)

    # The page, read through the agent bridge.
    def ask(self, request, timeout=90.0):
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as conn:
            conn.sendall((self.token + "\n" + json.dumps(request) + "\n").encode())
            conn.shutdown(socket.SHUT_WR)
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        return json.loads(data.decode())

    def page(self, js):
        answer = self.ask({"kind": "browser_eval", "js": js})
        self.assertTrue(answer.get("ok"), answer)
        return json.loads(answer["data"]["result"])

    def call(self, name, args=None):
        return self.drive.call(name, args)

    def go(self, page):
        self.assertIsNone(self.call("agent_browser_navigate", {"url": self.base + page}))

    def center(self, selector):
        box = self.page(f"JSON.stringify(document.querySelector({json.dumps(selector)}).getBoundingClientRect())")
        return box["x"] + box["width"] / 2, box["y"] + box["height"] / 2

    def pointer_log(self):
        """The page's pointer and key events, without the hover updates the browser makes of its own."""
        log = self.page("JSON.stringify(window.log)")
        return [entry[:2] for entry in log if not (entry[0] == "mousemove" and entry[1] == 0)]

    def trace_lines(self):
        with open(self.trace_path, encoding="utf-8") as f:
            return [line for line in f.read().splitlines() if line]

    def test_01_navigation_traces_the_address_and_the_page_map(self):
        self.go("results.html")
        lines = [json.loads(line) for line in self.trace_lines()]
        navigate, page = lines[-2], lines[-1]
        self.assertEqual((navigate["op"], navigate["url"]), ("navigate", self.base + "results.html"))
        self.assertEqual(page["op"], "page")
        self.assertEqual(page["url"], self.base + "results.html")
        self.assertEqual(page["title"], "Results")
        self.assertEqual(page["inputs"], [{"sel": "#q", "kind": "search", "label": "Search products"}])
        self.assertEqual(len(page["controls"]), 10)
        self.assertEqual(page["controls"][0], {"sel": "a.name", "text": "Folding desk model 0"})
        result = page["results"][0]
        self.assertEqual((result["sel"], result["itemSel"], result["count"], result["linked"]),
                         ("ul.results", "li.item", 10, 10))
        self.assertEqual(result["sample"], "Folding desk model 0₩12,0004.5 (120)")
        fields = {field["name"]: field for field in result["fields"]}
        self.assertEqual([field["name"] for field in result["fields"]], ["url", "price", "rating", "title"])
        self.assertEqual(fields["url"], {"name": "url", "sel": "a[href]", "attr": "href", "sample": "/product/0"})
        self.assertEqual(fields["price"], {"name": "price", "sel": "span.price", "sample": "₩12,000"})
        self.assertEqual(fields["rating"], {"name": "rating", "sel": "span.rating", "sample": "4.5 (120)"})
        self.assertEqual(fields["title"], {"name": "title", "sel": "a.name", "sample": "Folding desk model 0"})

    def test_02_the_page_around_a_list_is_reported_only_when_it_is_longer(self):
        for page, expected in (("nest5.html", [("ul.results", 10)]),
                               ("nest12.html", [("#page", 12), ("ul.results", 10)])):
            self.go(page)
            last = json.loads(self.trace_lines()[-1])
            self.assertEqual(last["op"], "page")
            self.assertEqual([(r["sel"], r["count"]) for r in last["results"]], expected, page)
        self.assertEqual(last["results"][0]["itemSel"], "section.block")

        # The longest block comes first even when it is not the results; the sample row is the
        # first with the longest text, and a row that is itself the link gives its address.
        self.go("footnotes.html")
        results = json.loads(self.trace_lines()[-1])["results"]
        self.assertEqual([(r["sel"], r["count"]) for r in results], [("ol.notes", 179), ("div.results", 30)])
        self.assertEqual(results[1]["fields"], [
            {"name": "url", "sel": ":scope", "attr": "href", "sample": "/item/10"},
            {"name": "price", "sel": "span.p", "sample": "$19.99"},
            {"name": "title", "sel": "span.t", "sample": "Item title 10 here"},
        ])

    def test_03_a_bare_host_gets_https_and_blank_input_loads_about_blank(self):
        before = len(self.trace_lines())
        self.assertIsNone(self.call("agent_browser_navigate", {"url": "   "}))
        lines = [json.loads(line) for line in self.trace_lines()[before:]]
        self.assertEqual(lines[0], {"op": "navigate", "ts": lines[0]["ts"], "url": "about:blank"})
        answer = self.ask({"kind": "browser_current_url"})
        self.assertEqual(answer["data"]["url"], "about:blank")
        # An address that cannot be resolved still answers null and still leaves its line.
        before = len(self.trace_lines())
        self.assertIsNone(self.call("agent_browser_navigate", {"url": " no-such-host.invalid "}))
        first = json.loads(self.trace_lines()[before])
        self.assertEqual((first["op"], first["url"]), ("navigate", "https://no-such-host.invalid"))

    def test_04_viewport_size_and_zoom(self):
        self.go("form.html")
        self.assertIsNone(self.call("agent_browser_resize", {"width": 100, "height": 100}))
        self.assertEqual(self.page("JSON.stringify([innerWidth, innerHeight])"), [320, 240])
        self.assertIsNone(self.call("agent_browser_resize", {"width": 1280, "height": 800}))
        self.assertEqual(self.page("JSON.stringify([innerWidth, innerHeight])"), [1280, 800])
        for factor, style in ((10, "5"), (0.1, "0.3"), (1, "1"), (1.1, "1.1")):
            self.assertIsNone(self.call("agent_browser_zoom", {"factor": factor}))
            self.assertEqual(self.page("JSON.stringify(document.documentElement.style.zoom)"), style, factor)
        with self.assertRaises(CommandFailed) as refused:
            self.call("agent_browser_resize", {"width": -1, "height": 100})
        self.assertIn("width", refused.exception.text)
        self.assertIsNone(self.call("agent_browser_zoom", {"factor": 1}))

    def test_05_clicks_are_traced_with_the_element_and_secrets_are_masked(self):
        self.go("form.html")
        x, y = self.center("#btn")
        self.assertIsNone(self.call("agent_browser_click", {"x": x, "y": y}))
        click = json.loads(self.trace_lines()[-1])
        self.assertEqual(click["op"], "click")
        self.assertEqual(click["hit"], {"sel": "#btn", "text": "Buy Now", "kind": "submit", "ac": ""})
        self.assertEqual((click["x"], click["y"]), (x, y))

        x, y = self.center("#pw")
        self.assertIsNone(self.call("agent_browser_click", {"x": x, "y": y}))
        self.assertIsNone(self.call("agent_browser_type", {"text": "hunter2-is-mine"}))
        self.assertEqual(self.page("JSON.stringify(document.querySelector('#pw').value)"), "hunter2-is-mine")
        typed = self.trace_lines()[-1]
        self.assertIn('"secret":true', typed)
        self.assertIn('"value":null', typed)
        self.assertIn('"sel":"#pw"', typed)
        self.assertFalse([line for line in self.trace_lines() if "hunter2" in line])

        # A point with no element: the click still goes out and its line says so.
        self.assertIsNone(self.call("agent_browser_click", {"x": 5000, "y": 5000}))
        self.assertIsNone(json.loads(self.trace_lines()[-1])["hit"])

    def test_06_pointer_steps_hover_and_wheel(self):
        self.go("log.html")
        self.page("window.log=[];'[]'")
        for kind in ("down", "move", "up", "DOWN", "click"):
            self.assertIsNone(self.call("agent_browser_mouse", {"kind": kind, "x": 400, "y": 300}))
        self.assertIsNone(self.call("agent_browser_mouse", {"kind": "dblclick", "x": 400, "y": 300}))
        self.assertEqual(self.pointer_log(),
                         [["mousedown", 1], ["mousemove", 1], ["mouseup", 0],
                          ["mousedown", 1], ["mouseup", 0], ["dblclick", 0]])
        self.assertEqual(self.call("agent_browser_move", {"x": 50, "y": 25}), "text")
        self.assertEqual(self.call("agent_browser_move", {"x": 5000, "y": 5000}), "default")
        self.go("form.html")
        x, y = self.center("#link")
        self.assertEqual(self.call("agent_browser_move", {"x": x, "y": y}), "pointer")
        self.go("log.html")
        self.assertIsNone(self.call("agent_browser_scroll", {"x": 400, "y": 300, "dx": 0, "dy": 600, "modifiers": 0}))
        scrolled = 0
        for _ in range(100):  # the wheel scrolls asynchronously in the page
            scrolled = self.page("JSON.stringify(scrollY)")
            if scrolled > 0:
                break
            time.sleep(0.1)
        self.assertGreater(scrolled, 0)

    def test_07_an_ai_lease_holds_back_the_persons_input_but_not_the_replacement(self):
        self.go("log.html")
        x, y = self.center("#field")
        self.assertIsNone(self.call("agent_browser_click", {"x": x, "y": y}))
        self.page("window.log=[];'[]'")
        lines_before = len(self.trace_lines())

        FixtureHandler.released.clear()
        held = {}
        agent = threading.Thread(target=lambda: held.update(self.ask(
            {"kind": "browser_eval", "js": "fetch('/hold').then(function(r){return r.text();})"}, timeout=120)))
        agent.start()
        try:
            deadline = time.monotonic() + 60
            while self.call("browser_control_get")["owner"] != "ai":
                self.assertLess(time.monotonic(), deadline, "the agent never took the lease")
                time.sleep(0.1)
            # Refused commands answer at once, without waiting for the agent's page operation.
            self.assertIsNone(self.call("agent_browser_type", {"text": "ignored"}))
            self.assertIsNone(self.call("agent_browser_mouse", {"kind": "down", "x": x, "y": y}))
            self.assertIsNone(self.call("agent_browser_scroll", {"x": x, "y": y, "dx": 0, "dy": 300, "modifiers": 0}))
            self.assertIsNone(self.call("agent_browser_key", {"key": "Backspace"}))
            self.assertEqual(self.call("agent_browser_move", {"x": x, "y": y}), "")
        finally:
            FixtureHandler.released.set()
            agent.join(120)
        self.assertEqual(held.get("data", {}).get("result"), "released", held)
        self.assertEqual(self.page("JSON.stringify([document.querySelector('#field').value, scrollY])"), ["", 0])
        self.assertEqual(self.pointer_log(), [])
        self.assertEqual(len(self.trace_lines()), lines_before, "nothing traced while held back")

        # The lease is over: the person types, and an input method replaces what it composed.
        self.assertIsNone(self.call("agent_browser_type", {"text": "ab"}))
        self.assertIsNone(self.call("agent_browser_ime_replace", {"back": 2, "text": "한"}))
        self.assertEqual(self.page("JSON.stringify(document.querySelector('#field').value)"), "한")
        self.assertIsNone(self.call("agent_browser_ime_replace", {"back": 1, "text": "하"}))
        self.assertIsNone(self.call("agent_browser_ime_replace", {"back": 1, "text": "한"}))
        self.assertIsNone(self.call("agent_browser_ime_replace", {"back": 0, "text": "국"}))
        self.assertEqual(self.page("JSON.stringify(document.querySelector('#field').value)"), "한국")
        typed = json.loads(self.trace_lines()[-1])
        self.assertEqual((typed["op"], typed["sel"], typed["value"], typed["secret"]), ("type", "#field", "ab", False))

    def test_08_history_moves_and_reload_answer_null_and_are_traced(self):
        self.go("results.html")
        self.go("form.html")
        before = len(self.trace_lines())
        for name in ("agent_browser_back", "agent_browser_forward", "agent_browser_reload"):
            self.assertIsNone(self.call(name))
        ops = [json.loads(line)["op"] for line in self.trace_lines()[before:]]
        self.assertEqual(ops, ["back", "forward", "reload"])

    def test_09_wrong_arguments_are_refused_before_the_command_runs(self):
        before = len(self.trace_lines())
        for name, args, key in (("agent_browser_navigate", {}, "url"),
                                ("agent_browser_zoom", {"factor": "2"}, "factor"),
                                ("agent_browser_ime_replace", {"back": -1, "text": ""}, "back"),
                                ("agent_browser_scroll", {"x": 1, "y": 1, "dx": 0, "dy": 1}, "modifiers"),
                                ("agent_browser_click", {"x": 1}, "y")):
            with self.assertRaises(CommandFailed) as refused:
                self.call(name, args)
            self.assertIn(key, refused.exception.text, name)
        self.assertEqual(len(self.trace_lines()), before)

    def test_10_without_a_session_the_commands_say_so(self):
        self.assertIsNone(self.call("agent_browser_stop"))
        for name, args in (("agent_browser_navigate", {"url": "example.com"}), ("agent_browser_zoom", {"factor": 2}),
                           ("agent_browser_click", {"x": 1, "y": 1}), ("agent_browser_back", None),
                           ("agent_browser_ime_replace", {"back": 1, "text": "x"})):
            with self.assertRaises(CommandFailed) as refused:
                self.call(name, args)
            self.assertEqual(refused.exception.text, "no active browser session", name)
        # An unknown key name is nothing at all, even without a session.
        self.assertIsNone(self.call("agent_browser_key", {"key": "enter"}))


if __name__ == "__main__":
    unittest.main()
