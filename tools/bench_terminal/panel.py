"""The terminal panel's side of tools/bench-terminal: how fast the panel in the real GTK window
(under Xvfb) renders a large stream, against how fast the app emits that stream's events.

One session in the panel runs `cat FILE` followed by a marker line. Both clocks start when the
command is typed: the emit clock stops when the marker is in the app's emitted "terminal:data"
events (the driver's events file, written as the app sends them), the render clock when the
marker is in the panel's rendered rows. Polled every 20 ms, which is small against a run of
seconds."""

import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

ROWS = ("(() => { const rows = document.querySelector('#terminal-panel .terminal-view:not([hidden]) .xterm-rows');"
        " return rows ? [...rows.children].map(r => r.textContent.replace(/\\s+$/, '')) : []; })()")
WAIT = 300.0


def type_script(text):
    return ("(() => { const t = document.querySelector('#terminal-panel .terminal-view:not([hidden]) .xterm-helper-textarea');"
            " if (!t) return false; t.focus();"
            f" t.dispatchEvent(new InputEvent('input', {{data: {json.dumps(text)}, inputType: 'insertText', bubbles: true}}));"
            " return true; })()")


class EventTail:
    """Follows the driver's events file from its current end and tells when the emitted terminal
    bytes contain a text. Only the last few events of what was appended since the last look are
    decoded (the marker ends the stream), so a look stays cheap however much was written."""

    def __init__(self, path):
        self.path = path
        self.offset = os.path.getsize(path) if os.path.exists(path) else 0
        self.partial = b""
        self.recent = ""

    def contains(self, text):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            chunk = f.read()
        self.offset += len(chunk)
        lines = (self.partial + chunk).split(b"\n")
        self.partial = lines.pop()
        data = bytearray()
        for line in [l for l in lines if b'"terminal:data"' in l][-4:]:
            try:
                data.extend(json.loads(line)["payload"]["data"])
            except (ValueError, KeyError):
                continue
        self.recent = (self.recent + data.decode("utf-8", "replace"))[-4096:]
        return text in self.recent


def measure(build_dir, mib):
    os.environ.setdefault("CORVANE_EXECUTABLE", os.path.abspath(os.path.join(build_dir, "app", "corvane")))
    from drive_util import CommandFailed, Drive  # noqa: E402  (needs the executable's path first)

    root = tempfile.mkdtemp(prefix="corvane-bench-termpanel-")
    drive = Drive(root)
    env = drive.env
    env["SHELL"] = "/bin/bash"
    with open(os.path.join(env["HOME"], ".bashrc"), "w") as f:
        f.write("PS1='$ '\n")
    folder = os.path.join(root, "project")
    os.makedirs(folder)
    big = os.path.join(folder, "big.txt")
    line = "The quick brown fox jumps over the lazy dog 0123456789 \u00e9\u20ac\n".encode()
    with open(big, "wb") as f:
        f.write(line * ((mib << 20) // len(line)))

    def evaluate(script):
        try:
            return drive.shell("eval", {"label": "main", "script": script})
        except CommandFailed:
            return None

    def wait(script, what, interval=0.2):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            value = evaluate(script)
            if value:
                return value
            time.sleep(interval)
        raise RuntimeError(f"timed out waiting for {what}")

    try:
        drive.start(gtk=True)
        wait("document.getElementById('app') && document.getElementById('app').dataset.ready", "the page")
        drive.shell("dialog_answer", {"paths": [folder]})
        drive.shell("choose_menu", {"id": "open_folder"})
        wait(f"((document.querySelector('.sidebar-title') || {{}}).title || '').includes({json.dumps(folder)})", "the workspace")
        evaluate("window.__corvane_emit('menu-event', 'toggle_terminal'); null")
        wait("!!document.querySelector('#terminal-panel .terminal-tab[data-session]:not([data-session=\"\"])')", "a session")
        wait(f"{ROWS}.some(r => r.startsWith('$'))", "the prompt")

        events = EventTail(os.path.join(env["CORVANE_DRIVE_DIR"], "events.jsonl"))
        marker = "bench-end-" + secrets.token_hex(4)
        start = time.monotonic()
        evaluate(type_script(f"cat {big}; printf 'bench-end-%s\\n' {marker[len('bench-end-'):]}\r"))
        emitted = rendered = None
        deadline = start + WAIT
        while (emitted is None or rendered is None) and time.monotonic() < deadline:
            if emitted is None and events.contains(marker):
                emitted = time.monotonic() - start
            if rendered is None and evaluate(f"{ROWS}.includes({json.dumps(marker)})"):
                rendered = time.monotonic() - start
            time.sleep(0.02)
        if emitted is None or rendered is None:
            raise RuntimeError("the marker never arrived")
        # Both clocks are read by this one loop, so the render cannot be seen before the events
        # that carry it only through the loop's own order; count that as keeping pace.
        rendered = max(rendered, emitted)
        size = os.path.getsize(big)
        return {
            "panel_file_mib": mib,
            "panel_event_mib_per_s": size / emitted / (1 << 20),
            "panel_render_mib_per_s": size / rendered / (1 << 20),
            "panel_emit_s": emitted,
            "panel_render_s": rendered,
            "panel_ratio": emitted / rendered,
            "panel_target": 0.5,
        }
    finally:
        if drive.running:
            drive.stop()
        drive.end_terminals()
        shutil.rmtree(root, ignore_errors=True)
