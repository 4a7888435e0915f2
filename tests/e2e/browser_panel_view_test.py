"""The browser panel's address bar, history buttons, zoom and the person's input on the
screencast, in the real GTK window under Xvfb: the detached AI browser window drives a headless
Chromium on pages this test serves. Input goes in as the person's events on the panel's canvas
and hidden keyboard field; what reached the page is read back through the agent bridge. A
screenshot goes to /tmp/shots-29/ for a person to look at."""

import base64
import json
import os
import re
import socket
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bridge_test import app_stderr  # noqa: E402
from drive_util import Drive, poll_eval  # noqa: E402
from local_site import serve_site  # noqa: E402
import requires  # noqa: E402

SHOTS = os.environ.get("CORVANE_SHOTS_DIR", "/tmp/shots-29")
LABEL = "browser-gate"

PAGES = {
    "start.html": """<!doctype html><meta charset="utf-8"><title>Start page</title>
<body style="margin:0;background:#2a6;font:32px sans-serif">
<button id="b" style="position:absolute;left:100px;top:100px;width:300px;height:80px;font-size:28px"
 onclick="document.title='Clicked';document.body.style.background='#c63'">Press me</button>
<input id="f" style="position:absolute;left:100px;top:250px;width:500px;height:50px;font-size:28px"
 onfocus="document.title='Focused'" oninput="document.title='Typed '+this.value">
<p style="position:absolute;left:100px;top:340px;margin:0">The agent browser, driven from the panel</p></body>""",
    "second.html": """<!doctype html><meta charset="utf-8"><title>Second page</title>
<body style="background:#36c;color:white;font:32px sans-serif"><p>Second</p></body>""",
}

# Sends a mouse event to the canvas at a point of the page, placed as the panel draws the frame.
MOUSE = """(function(type, x, y){var c=document.querySelector('canvas.browser-screen');var r=c.getBoundingClientRect();
var s=Math.min(r.width/c.width,r.height/c.height);
var cx=r.left+(r.width-c.width*s)/2+x*s, cy=r.top+(r.height-c.height*s)/2+y*s;
c.dispatchEvent(new MouseEvent(type,{clientX:cx,clientY:cy,button:0,bubbles:true,cancelable:true}));return true;})"""


@requires.programs("xvfb-run")
class BrowserPanelViewTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-browser-view-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.base = serve_site(self, os.path.join(self.root, "site"), PAGES) + "/"
        self.drive = Drive(self.root)
        self.drive.env["CORVANE_BROWSER_HEADLESS"] = "1"
        self.drive.start(gtk=True)
        self.addCleanup(lambda: self.drive.running and self.drive.stop())

    def eval(self, script, expected, timeout=60):
        done, value = poll_eval(self.drive, script, expected, timeout, label=LABEL)
        self.assertTrue(done, f"{script} gave {value!r}, not {expected!r}")

    def run_js(self, script):
        return self.drive.shell("eval", {"label": LABEL, "script": script})

    def page(self, js):
        """The value of `js` in the agent browser's page, asked through the agent bridge."""
        return self.bridge({"kind": "browser_eval", "js": js})["result"]

    def bridge(self, request):
        """The data of the agent bridge's answer to `request`."""
        port = int(re.search(r"\[mcp-bridge\] listening on 127\.0\.0\.1:(\d+)\n", app_stderr(self.drive)).group(1))
        with open(os.path.join(self.drive.env["HOME"], ".corvane", "mcp-bridge.token")) as f:
            token = f.read().strip()
        with socket.create_connection(("127.0.0.1", port), timeout=90) as conn:
            conn.sendall((token + "\n" + json.dumps(request) + "\n").encode())
            conn.shutdown(socket.SHUT_WR)
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        answer = json.loads(data.decode())
        self.assertTrue(answer.get("ok"), answer)
        return answer["data"]

    def settles(self, read, expected, what, timeout=60):
        """Reads with `read()` until it gives `expected`; fails with the last value after `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            value = read()
            if value == expected or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(value, expected, what)

    def page_is(self, js, expected, timeout=60):
        self.settles(lambda: self.page(js), expected, js, timeout)

    def panel_shows(self, colour):
        """Waits until the panel's canvas shows the start page's green or the second page's blue,
        read at a point where both pages show their background."""
        test = {"green": "d[1] > d[0] + 60 && d[1] > d[2] + 30", "blue": "d[2] > d[0] + 60 && d[2] > d[1] + 30"}[colour]
        self.eval("(() => { const d = document.querySelector('canvas.browser-screen').getContext('2d')"
                  f".getImageData(40, 220, 1, 1).data; return {test}; }})()", True)

    def trace_ends_with(self, expected):
        self.settles(lambda: [(line["op"], line.get("url")) for line in self.trace()][-len(expected):], expected,
                     "the end of the browser's trace")

    def title_is(self, title):
        """Waits for the page's title, asked through the agent bridge as an agent reads the
        address: that question leaves the browser to the person."""
        self.settles(lambda: self.bridge({"kind": "browser_current_url"})["title"], title, "the page's title")

    def tab_is(self, title):
        self.eval("(document.querySelector('.browser-tab.active span')||{}).textContent", title)

    def address(self, url):
        self.run_js("(function(){var a=document.querySelector('.browser-bar input[type=url]');a.value="
                    + json.dumps(url) + ";a.form.requestSubmit();return true;})()")

    def mouse(self, kind, x, y):
        self.run_js(f"{MOUSE}({json.dumps(kind)},{x},{y})")

    def keys(self, script):
        self.run_js("(function(){var k=document.querySelector('textarea.browser-keys');" + script + ";return true;})()")

    def trace(self):
        with open(os.path.join(self.drive.env["HOME"], ".corvane", "browser-trace.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f.read().splitlines() if line]

    def test_address_bar_history_zoom_and_the_persons_input(self):
        self.drive.call("open_browser_window")
        self.eval("document.getElementById('app').dataset.ready", "true")
        # With no browser running, the address bar starts one on the address.
        self.eval("document.querySelector('button[aria-label=Back]').disabled", True)
        self.address(self.base + "start.html")
        self.tab_is("Start page")
        self.eval("Number(document.querySelector('canvas.browser-screen').dataset.frames) > 0", True)
        # Home comes from the app's settings; the button shows once the app answers it.
        self.eval("document.querySelector('button[aria-label=Home]').hidden", False)

        # With one running, the address bar navigates it and the navigation is traced.
        self.address(self.base + "second.html")
        self.tab_is("Second page")
        # The trace notes the page once it has read it, which may come after the tab's title.
        self.trace_ends_with([("navigate", self.base + "second.html"), ("page", self.base + "second.html")])
        # The panel draws the second page before Back, so that the start page's green seen after
        # it is a new picture, not the first page's frame still on the canvas.
        self.panel_shows("blue")
        self.run_js("document.querySelector('button[aria-label=Back]').click()")
        self.tab_is("Start page")
        self.eval("document.querySelector('.browser-bar input[type=url]').value", self.base + "start.html")
        # The tab shows the history entry's title before the page it goes back to is loaded and
        # painted, and the browser drops input on a page it has not painted yet: the click
        # waits until the panel shows the start page again.
        self.page_is("String(document.readyState === 'complete' && !!document.getElementById('b'))", "true")
        self.panel_shows("green")

        # While an agent's request runs the browser is the agent's, and the person's input that
        # reaches the app meanwhile is dropped. The panel sends input one event after another, so
        # a read through the agent bridge right after an event could drop the ones still queued:
        # each step waits first on the page's title, which the page sets as the input arrives and
        # which the agent reads with the address (that takes nothing from the person), and runs a
        # script in the page through the bridge only after it.
        self.mouse("mousedown", 250, 140)
        self.mouse("mouseup", 250, 140)
        self.title_is("Clicked")
        self.page_is("document.title", "Clicked")

        # Typing: the hidden field's text goes to the focused page field; an input method's
        # composition replaces itself as it grows. Text goes to whatever the page has focused:
        # type only once the click has reached the field.
        self.mouse("mousedown", 300, 275)
        self.mouse("mouseup", 300, 275)
        self.title_is("Focused")
        self.keys("k.focus();k.value='ab';k.dispatchEvent(new InputEvent('input',{data:'ab',bubbles:true}))")
        self.title_is("Typed ab")
        self.page_is("document.activeElement.id + ':' + document.querySelector('#f').value", "f:ab")
        self.keys("k.dispatchEvent(new CompositionEvent('compositionstart',{data:''}));"
                  "k.dispatchEvent(new CompositionEvent('compositionupdate',{data:'ㅎ'}));"
                  "k.dispatchEvent(new CompositionEvent('compositionupdate',{data:'하'}));"
                  "k.dispatchEvent(new CompositionEvent('compositionupdate',{data:'한'}));"
                  "k.dispatchEvent(new CompositionEvent('compositionend',{data:'한'}))")
        self.title_is("Typed ab한")
        self.page_is("document.querySelector('#f').value", "ab한")
        self.keys("k.dispatchEvent(new KeyboardEvent('keydown',{key:'Backspace',bubbles:true,cancelable:true}))")
        self.title_is("Typed ab")
        self.page_is("document.querySelector('#f').value", "ab")
        self.eval("document.querySelector('textarea.browser-keys').value", "")

        # Ctrl with the wheel zooms the page.
        self.run_js("document.querySelector('canvas.browser-screen').dispatchEvent(new WheelEvent('wheel',"
                    "{deltaY:-100,ctrlKey:true,clientX:400,clientY:300,bubbles:true,cancelable:true}))")
        self.eval("document.querySelector('.browser-zoom').textContent", "110%")
        self.page_is("document.documentElement.style.zoom", "1.1")
        self.keys("k.value='!';k.dispatchEvent(new InputEvent('input',{data:'!',bubbles:true}))")
        self.title_is("Typed ab!")
        self.page_is("document.querySelector('#f').value", "ab!")

        os.makedirs(SHOTS, exist_ok=True)
        png = base64.b64decode(self.drive.shell("snapshot", {"label": LABEL}))
        with open(os.path.join(SHOTS, "browser-panel-page.png"), "wb") as f:
            f.write(png)

        self.assertIsNone(self.drive.call("agent_browser_stop"))
        self.eval("document.querySelector('button[aria-label=Reload]').disabled", True)


if __name__ == "__main__":
    unittest.main()
