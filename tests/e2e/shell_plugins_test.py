"""End-to-end checks of the window shell's side of the page in a real GTK window under Xvfb:
plugin commands called from the page (dialogs answered by the driver or by a person at the real
file chooser, events between windows, window title and closing, the opener's refusals, exit),
local files through "asset://localhost/{path}" (bytes, byte ranges, refusals), media from the
workspace, and the pages' content-security policy."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import DRIVE, CommandFailed, Drive, DriveTestCase, poll_eval  # noqa: E402
import requires  # noqa: E402

WAIT = 60.0
BYTES = bytes(range(256)) * 4  # every byte value, so nothing is decoded or re-encoded on the way


def asset_url(path):
    return "asset://localhost" + urllib.parse.quote(path)


def make_clip(path):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1",
                    "-c:v", "libvpx", "-y", path], check=True, timeout=120)


def make_picture(path):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:size=8x6", "-frames:v", "1",
                    "-y", path], check=True, timeout=120)


@requires.programs("xvfb-run", "ffmpeg")
class ShellPluginsTest(DriveTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-plugins-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        # A workspace whose name needs escaping in a URL, with a hidden folder and a link out.
        self.ws = os.path.join(self.root, "my notes 한글")
        os.makedirs(os.path.join(self.ws, ".hidden"))
        self.data = os.path.join(self.ws, "data file.bin")
        with open(self.data, "wb") as f:
            f.write(BYTES)
        with open(os.path.join(self.ws, ".hidden", "secret.txt"), "w") as f:
            f.write("secret")
        self.outside = os.path.join(self.root, "outside.txt")
        with open(self.outside, "w") as f:
            f.write("not in the workspace")
        os.symlink(self.outside, os.path.join(self.ws, "link.txt"))
        self.clip = os.path.join(self.ws, "clip.webm")
        make_clip(self.clip)
        self.picture = os.path.join(self.ws, "red.png")
        make_picture(self.picture)

        self.drive = Drive(self.root)
        self.drive.start(gtk=True)
        self.page_ready("main")
        self.assertIsNone(self.drive.call("claim_workspace_for_window", {"workspacePath": self.ws}))

    # -- helpers

    def run_in_page(self, body, label="main", timeout=90):
        """Runs `body` as an async function in the page, with `invoke` calling commands as the
        page does; answers its value."""
        done = self.drive.run("--timeout", str(timeout), "shell", "eval",
                              json.dumps({"label": label, "script": body, "async": True}), timeout=timeout + 30)
        return self.drive._answer(done, "shell eval")

    def invoke(self, cmd, args=None, label="main"):
        """The page's own call: its answer, or ("refused", error text)."""
        return self.run_in_page(
            "try { return await invoke(%s, %s); } catch (e) { return ['refused', e.message]; }"
            % (json.dumps(cmd), json.dumps(args or {})), label)

    def page_ready(self, label):
        done, value = poll_eval(self.drive, "document.readyState", "complete", WAIT, label=label)
        self.assertTrue(done, f"the page of {label} did not load: {value!r}")
        deadline = time.monotonic() + WAIT
        while True:
            try:
                if self.invoke("host_os", label=label) == "linux":
                    return
            except CommandFailed:
                pass
            if time.monotonic() > deadline:
                self.fail(f"the page of {label} cannot call commands")
            time.sleep(0.2)

    def wait_until(self, what, probe, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            value = probe()
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting for {what}")
            time.sleep(0.2)

    def delivered(self, label):
        """The names of the events the page of `label` was given, as seen from the driver's world."""
        return self.drive.shell("eval", {"label": label, "script": "globalThis.__corvane_delivered || []",
                                         "world": "driver"})

    def xdotool(self, *args):
        display = self.drive.shell("display")
        env = dict(self.drive.env, DISPLAY=display["display"])
        if display["xauthority"]:
            env["XAUTHORITY"] = display["xauthority"]
        return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=30)

    def paste_text(self, text):
        display = self.drive.shell("display")
        env = dict(self.drive.env, DISPLAY=display["display"])
        if display["xauthority"]:
            env["XAUTHORITY"] = display["xauthority"]
        # xclip stays behind to serve the selection; it ends once the display goes.
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text, env=env, text=True, timeout=30,
                       check=True)
        self.xdotool("key", "ctrl+a")
        self.xdotool("key", "ctrl+v")

    def chooser_window(self, title):
        return self.wait_until(f"the file chooser {title!r}",
                               lambda: self.xdotool("search", "--name", title).stdout.split()[:1])[0]

    def call_in_background(self, body):
        """Starts a page call that waits for a person; `result()` collects its answer."""
        proc = subprocess.Popen(
            [DRIVE, "--timeout", "120", "shell", "eval", json.dumps({"label": "main", "script": body, "async": True})],
            env=self.drive.env, cwd=self.root, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    # -- dialogs

    def test_queued_answers_reach_the_page(self):
        self.drive.shell("dialog_answer", {"paths": [self.data, self.clip]})
        self.assertEqual(self.invoke("plugin:dialog|open", {"options": {"multiple": True, "title": "Pick"}}),
                         [self.data, self.clip])
        self.drive.shell("dialog_answer", {"paths": [self.ws]})
        self.assertEqual(self.invoke("plugin:dialog|open", {"options": {"directory": True}}), self.ws)
        self.drive.shell("dialog_answer", {"cancel": True})
        self.assertIsNone(self.invoke("plugin:dialog|save", {"options": {"defaultPath": self.data}}))
        self.drive.shell("dialog_answer", {"button": "Yes"})
        self.assertEqual(self.invoke("plugin:dialog|message", {"message": "Delete it?", "buttons": "YesNo"}), "Yes")

        records = self.drive.shell("dialogs")
        self.assertEqual([(r["window"], r["kind"], r["answered_by"]) for r in records],
                         [("main", "open", "queue"), ("main", "open", "queue"), ("main", "save", "queue"),
                          ("main", "message", "queue")])
        self.assertEqual((records[0]["title"], records[0]["multiple"]), ("Pick", True))
        self.assertTrue(records[1]["directory"])
        self.assertEqual(records[2]["default_path"], self.data)
        self.assertEqual(records[3]["buttons"], ["Yes", "No"])

    def test_a_person_answers_the_real_file_chooser(self):
        # Nothing queued: the real chooser shows, over the window, until someone answers it.
        pending = self.call_in_background(
            "return await invoke('plugin:dialog|open', {options: {title: 'Pick a note', multiple: true}})")
        window = self.chooser_window("Pick a note")
        self.assertEqual([(r["title"], r["answered_by"]) for r in self.drive.shell("dialogs")], [("Pick a note", None)])
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "ctrl+l")
        # The path goes in through the clipboard: typing its Hangul letters makes xdotool remap
        # keys one character at a time, which a busy machine can lose or mix up.
        self.paste_text(self.data)
        # Return may first close the entry's completion list; press it until the chooser answers.
        deadline = time.monotonic() + WAIT
        while pending.poll() is None and time.monotonic() < deadline:
            self.xdotool("key", "Return")
            try:
                pending.wait(2)
            except subprocess.TimeoutExpired:
                pass
        out, err = pending.communicate(timeout=30)
        self.assertEqual((pending.returncode, json.loads(out) if out else None), (0, [self.data]), err)

        cancelled = self.call_in_background("return await invoke('plugin:dialog|save', {options: {title: 'Save as'}})")
        window = self.chooser_window("Save as")
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "Escape")
        out, err = cancelled.communicate(timeout=WAIT)
        self.assertEqual((cancelled.returncode, out), (0, "null\n"), err)
        self.assertEqual([r["answered_by"] for r in self.drive.shell("dialogs")], ["user", "user"])

    # -- local files

    def test_local_files_for_the_page_scripts(self):
        fetch = """
            const r = await fetch(%s, {headers: %s});
            const bytes = new Uint8Array(await r.arrayBuffer());
            return [r.status, Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(''),
                    r.headers.get('content-length'), r.headers.get('content-range'), r.headers.get('accept-ranges')];
        """

        def get(path, headers=None):
            return self.run_in_page(fetch % (json.dumps(asset_url(path)), json.dumps(headers or {})))

        size = len(BYTES)
        self.assertEqual(get(self.data), [200, BYTES.hex(), str(size), None, "bytes"])
        self.assertEqual(get(self.data, {"Range": "bytes=10-19"}),
                         [206, BYTES[10:20].hex(), "10", f"bytes 10-19/{size}", "bytes"])
        self.assertEqual(get(self.data, {"Range": "bytes=1000-"}),
                         [206, BYTES[1000:].hex(), str(size - 1000), f"bytes 1000-{size - 1}/{size}", "bytes"])
        self.assertEqual(get(self.data, {"Range": "bytes=-3"}),
                         [206, BYTES[-3:].hex(), "3", f"bytes {size - 3}-{size - 1}/{size}", "bytes"])
        self.assertEqual([get(self.data, {"Range": f"bytes={size}-"})[i] for i in (0, 1, 3)], [416, "", f"bytes */{size}"])
        self.assertEqual(get(self.data, {"Range": "bytes=0-1,5-6"})[:2], [200, BYTES.hex()])

        # Hidden folders, files outside the workspace (also through a link inside it), and
        # missing files are refused with a status the page can read.
        for path, status in ((os.path.join(self.ws, ".hidden", "secret.txt"), 403),
                             (self.outside, 403),
                             (os.path.join(self.ws, "link.txt"), 403),
                             (os.path.join(self.ws, "missing.txt"), 404)):
            self.assertEqual(get(path)[:2], [status, ""], path)

        # A window without this workspace reads none of it.
        self.assertIsNone(self.drive.call("release_workspace_from_window", {}))
        self.assertEqual(get(self.data)[:2], [403, ""])

    def test_media_and_pictures_from_the_workspace(self):
        port = self.drive.call("start_server", {"path": self.ws})
        play = """
            const v = document.createElement('video');
            v.muted = true; v.preload = 'auto';
            const settled = new Promise((resolve) => {
                v.addEventListener('loadedmetadata', () => resolve(['metadata', v.readyState, v.videoWidth]));
                v.addEventListener('error', () => resolve(['error', v.error && v.error.code]));
                setTimeout(() => resolve(['timeout', v.readyState]), 60000);
            });
            v.src = %s;
            document.body.appendChild(v);
            const outcome = await settled;
            v.remove();
            return outcome;
        """
        # The media elements of this WebKit take only http(s), blob, data and file addresses, so
        # media comes from the workspace file server, or is read through the local-file protocol
        # and played from memory.
        from_blob = """
            const r = await fetch(%s);
            const url = URL.createObjectURL(await r.blob());
        """ % json.dumps(asset_url(self.clip))
        for source in (play % json.dumps(f"http://127.0.0.1:{port}/clip.webm"), from_blob + (play % "url")):
            outcome = self.run_in_page(source)
            self.assertEqual((outcome[0], outcome[2:]), ("metadata", [64]), outcome)
            self.assertGreaterEqual(outcome[1], 1)

        picture = """
            const img = new Image();
            const done = new Promise((resolve) => { img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
                                                     img.onerror = () => resolve('error'); });
            img.src = %s;
            return await done;
        """
        self.assertEqual(self.run_in_page(picture % json.dumps(asset_url(self.picture))), [8, 6])
        self.assertEqual(self.run_in_page(picture % json.dumps(asset_url(os.path.join(self.ws, ".hidden",
                                                                                            "secret.txt")))),
                         "error")

    # -- the pages' policy

    def test_pages_carry_the_content_security_policy(self):
        policy = self.run_in_page("return (await fetch('/index.html')).headers.get('content-security-policy')")
        directives = {d.split()[0]: d.split()[1:] for d in policy.split("; ")}
        self.assertEqual(directives["script-src"], ["'self'", "'wasm-unsafe-eval'"])
        self.assertEqual(directives["style-src"][:2], ["'self'", "'unsafe-inline'"])
        self.assertEqual(directives["object-src"], ["'none'"])
        self.assertNotIn("'unsafe-eval'", policy)

        violation = """
            const seen = new Promise((resolve) => {
                document.addEventListener('securitypolicyviolation',
                    (e) => resolve([e.violatedDirective, e.blockedURI]), {once: true});
                setTimeout(() => resolve('no violation'), 10000);
            });
            %s
            return [await seen, window.__ran === true];
        """
        # A script written into the page does not run; neither does one in a srcdoc frame, which
        # inherits the policy.
        self.assertEqual(self.run_in_page(violation % """
            const s = document.createElement('script'); s.textContent = 'window.__ran = true';
            document.head.appendChild(s);"""), [["script-src-elem", "inline"], False])
        framed = """
            const f = document.createElement('iframe');
            const heard = new Promise((resolve) => {
                window.addEventListener('message', (e) => resolve(e.data), {once: true});
                f.onload = () => setTimeout(() => resolve('silent: ' + f.contentDocument.querySelector('p').textContent), 1000);
            });
            f.srcdoc = '<p>document</p><script>parent.postMessage("ran", "*")</' + 'script>';
            document.body.appendChild(f);
            const answer = await heard;
            f.remove();
            return answer;
        """
        self.assertEqual(self.run_in_page(framed), "silent: document")
        # Pictures from elsewhere on the network are not loaded into the app's pages.
        self.assertEqual(self.run_in_page(violation % """
            const img = new Image(); img.src = 'https://example.invalid/x.png'; document.body.appendChild(img);"""),
                         [["img-src", "https://example.invalid/x.png"], False])

    # -- windows and events

    def test_events_windows_and_refusals_between_pages(self):
        self.assertIsNone(self.drive.call("open_empty_new_window", {}))
        other = next(w["label"] for w in self.drive.shell("windows") if w["label"] != "main")
        self.page_ready(other)

        self.assertIsNone(self.invoke("plugin:event|emit_to", {"target": other, "event": "notes:ping",
                                                               "payload": {"n": 1}}))
        self.wait_until("the event in the named window", lambda: "notes:ping" in self.delivered(other))
        # Events reach each page in order: once a later event to everyone has arrived in the main
        # window, the first would have arrived there before it.
        self.assertIsNone(self.invoke("plugin:event|emit", {"event": "notes:all", "payload": None}))
        self.wait_until("the event to every window", lambda: "notes:all" in self.delivered("main"))
        self.assertNotIn("notes:ping", self.delivered("main"))
        self.wait_until("the event to every window", lambda: "notes:all" in self.delivered(other))
        self.assertEqual([e["target"] for e in self.drive.events("notes:ping")], [other])

        self.assertIsNone(self.invoke("plugin:window|set_title", {"value": "notes — Corvane"}))
        self.assertIsNone(self.invoke("plugin:window|set_title", {"label": other, "value": "second"}))
        titles = {w["label"]: w["title"] for w in self.drive.shell("windows")}
        self.assertEqual((titles["main"], titles[other]), ("notes — Corvane", "second"))

        self.assertEqual(self.invoke("plugin:opener|open_url", {"url": "file:///etc/passwd"}),
                         ["refused", "Not allowed to open url file:///etc/passwd"])
        self.assertEqual(self.invoke("plugin:event|emit", {"event": "bad name"}),
                         ["refused", "invalid event name `bad name`: use letters, digits and - / : _ only"])

        self.assertIsNone(self.invoke("plugin:window|close", {"label": other}))
        self.wait_until("the closed window to go",
                        lambda: [w["label"] for w in self.drive.shell("windows")] == ["main"])

    def test_files_drag_out_of_a_main_window(self):
        # The person holds the primary button on the page, as when a drag begins there.
        window = self.wait_until("the main window", lambda: self.xdotool("search", "--name", "Corvane").stdout.split()[:1])[0]
        self.xdotool("windowactivate", "--sync", window)
        self.xdotool("mousemove", "--window", window, "200", "200")
        self.xdotool("mousedown", "1")
        link = os.path.join(self.ws, "link.txt")
        self.assertIsNone(self.invoke("plugin:drag|start_drag", {"item": [self.data, link], "image": ""}))
        self.xdotool("mousemove", "--window", window, "260", "240")
        self.xdotool("mouseup", "1")
        # The drag carries what the names stand for: the link's target, not the link.
        self.assertEqual(self.drive.shell("drags"),
                         [{"window": "main", "paths": [os.path.realpath(self.data), os.path.realpath(self.outside)]}])

        self.assertEqual(self.invoke("plugin:drag|start_drag", {"item": ["data file.bin"]}),
                         ["refused", "forbidden path: data file.bin"])
        self.assertEqual(self.invoke("plugin:drag|start_drag", {"item": [os.path.join(self.ws, "gone.bin")]})[0],
                         "refused")
        self.assertEqual(len(self.drive.shell("drags")), 1, "a refused drag starts nothing")

    def test_the_page_ends_the_app(self):
        try:
            self.invoke("plugin:process|exit", {"code": 7})
        except (CommandFailed, AssertionError):
            pass  # the answer may not make it out before the process ends
        done = self.drive.stop()
        self.assertEqual((done.returncode, done.stderr), (0, "drive: the app exited with status 7\n"))


if __name__ == "__main__":
    unittest.main()
