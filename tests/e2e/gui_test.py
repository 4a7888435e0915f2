"""End-to-end checks of real windows: the GTK shell under Xvfb, pages from the embedded
front-end, command calls from the page, events into it, and the rule that only the app's own
top frame may call commands."""

import base64
import http.server
import math
import os
import socketserver
import struct
import sys
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import DriveTestCase, poll_eval  # noqa: E402

FRAME_PAGE = b"""<!doctype html><html><body><script>
const ipc = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
const report = (text) => parent.postMessage(text, "*");
if (!ipc) report("no handler");
else ipc.postMessage({cmd: "host_os", args: {}, token: "guess"}).then(
    (v) => report("answered: " + v), (e) => report("refused: " + e.message));
</script></body></html>"""


class FramePageServer:
    """A page of another origin, served on loopback for the frame tests."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(FRAME_PAGE)))
                self.end_headers()
                self.wfile.write(FRAME_PAGE)

            def log_message(self, *args):
                pass

        self.server = socketserver.TCPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/frame.html"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def png_size(png):
    """Width and height from a PNG's header."""
    return struct.unpack(">II", png[16:24])


def png_pixel(png, x, y):
    """The RGB(A) value of one pixel of an 8-bit RGB or RGBA PNG (all the snapshot writer makes)."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width = 8, b"", 0
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        body = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), (depth, colour)
            channels = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for row in range(y + 1):
        start = row * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, up_left = prev[i], prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else up_left
                line[i] = (line[i] + pred) & 255
        rows.append(line)
        prev = line
    return tuple(rows[y][x * channels:x * channels + 3])


def oklch_to_srgb(lightness, chroma, hue):
    a, b = chroma * math.cos(math.radians(hue)), chroma * math.sin(math.radians(hue))
    l_ = (lightness + 0.3963377774 * a + 0.2158037573 * b) ** 3
    m_ = (lightness - 0.1055613458 * a - 0.0638541728 * b) ** 3
    s_ = (lightness - 0.0894841775 * a - 1.2914855480 * b) ** 3
    linear = (4.0767416621 * l_ - 3.3077115913 * m_ + 0.2309699292 * s_,
              -1.2684380046 * l_ + 2.6097574011 * m_ - 0.3413193965 * s_,
              -0.0041960863 * l_ - 0.7034186147 * m_ + 1.7076147010 * s_)

    def encode(c):
        c = min(max(c, 0.0), 1.0)
        return round(255 * (12.92 * c if c <= 0.0031308 else 1.055 * c ** (1 / 2.4) - 0.055))
    return tuple(encode(c) for c in linear)


class GtkWindowTest(DriveTestCase):
    def setUp(self):
        import tempfile
        import shutil
        from drive_util import Drive
        self.root = tempfile.mkdtemp(prefix="corvane-gui-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        self.drive.start(gtk=True)
        self.page_ready()

    def eval(self, script):
        return self.drive.shell("eval", {"label": "main", "script": script})

    def wait_for(self, script, expected, timeout=30.0):
        done, value = poll_eval(self.drive, script, expected, timeout)
        if not done:
            self.fail(f"{script} gave {value!r}, expected {expected!r}")
        return value

    def page_ready(self):
        # The page marks its root once it has talked to the native side and decided what to show.
        self.wait_for("document.getElementById('app').dataset.ready || null", "true", timeout=60)

    def test_main_window_is_built_from_the_configuration(self):
        windows = self.drive.shell("windows")
        self.assertEqual([w["label"] for w in windows], ["main"])
        main = windows[0]
        self.assertEqual(main["title"], "Corvane Pro")
        self.assertEqual((main["inner_w"], main["inner_h"]), (800 * main["scale"], 600 * main["scale"]))
        self.assertEqual(self.eval("location.href"), "corvane://localhost/index.html")
        self.assertEqual(self.eval("document.title"), "Corvane")

    def test_events_reach_the_page(self):
        # The page takes the queued path on "corvane:open-path"; one that does not exist is named.
        missing = os.path.join(self.root, "from the desktop.md")
        self.drive.shell("open_urls", {"urls": ["file://" + missing.replace(" ", "%20")]})
        self.wait_for("[...document.querySelectorAll('.notice-text')].some(n => n.textContent.includes(%r))" % missing, True)
        self.assertEqual(self.drive.call("take_pending_open_paths"), [])

    def test_first_paint_colour_fills_the_window(self):
        dark = self.eval("matchMedia('(prefers-color-scheme: dark)').matches")
        expected = oklch_to_srgb(0.145, 0.008, 260) if dark else oklch_to_srgb(0.98, 0.005, 260)
        png = base64.b64decode(self.drive.shell("snapshot", {"label": "main"}))
        # The bottom-right corner shows the page's own surface (the page is the window's height
        # less the menu bar's).
        width, height = png_size(png)
        self.assertEqual(width, 800)
        pixel = png_pixel(png, width - 10, height - 10)
        for got, want in zip(pixel, expected):
            self.assertLessEqual(abs(got - want), 3, f"pixel {pixel}, expected {expected}")

    def test_a_frame_of_another_origin_cannot_call_commands(self):
        server = FramePageServer()
        self.addCleanup(server.close)
        self.eval("window.addEventListener('message', (e) => { window.__frame_report = String(e.data); });"
                  "const f = document.createElement('iframe'); f.src = %r; document.body.appendChild(f); null" % server.url)
        report = self.wait_for("window.__frame_report || null", "refused: Command host_os not allowed by ACL")
        self.assertEqual(report, "refused: Command host_os not allowed by ACL")

    def test_print_preview_shows_the_given_file_without_command_access(self):
        started = time.monotonic()
        self.drive.call("print_dialog", {"content": "<html><head><title>Invoice 7</title></head>"
                                                    "<body><p id='p'>total 42</p></body></html>"})

        def in_preview(script):
            return self.drive.shell("eval", {"label": "print-window", "script": script})

        _, seen = poll_eval(self.drive, "[location.protocol, document.title, document.getElementById('p').textContent]",
                            ["file:", "Invoice 7", "total 42"], 150, label="print-window")
        self.assertEqual(seen, ["file:", "Invoice 7", "total 42"])
        self.assertTrue(in_preview("location.pathname").endswith("/corvane_print_dialog.html"))
        # A page that is not the app's gets neither the command token nor the command channel.
        self.assertEqual(in_preview("typeof window.__corvane_token + ' ' + typeof (window.webkit && "
                                    "window.webkit.messageHandlers && window.webkit.messageHandlers.ipc)"),
                         "undefined undefined")
        # The print panel opens two seconds in; the page keeps answering while it is up, and
        # neither the window nor the app (at tear-down) is held by it.
        time.sleep(max(0.0, started + 3.0 - time.monotonic()))
        self.assertEqual(in_preview("document.title"), "Invoice 7")
        self.drive.shell("destroy", {"label": "print-window"})

    def test_the_main_frame_stays_on_the_app_origin(self):
        server = FramePageServer()
        self.addCleanup(server.close)
        self.eval("window.__before = 1; location.href = %r; null" % server.url)
        # The foreign page never stays: the app's own page comes back, fresh, and works.
        self.wait_for("location.href + ' ' + (window.__before || 'fresh')", "corvane://localhost/index.html fresh")
        self.page_ready()


if __name__ == "__main__":
    unittest.main()
