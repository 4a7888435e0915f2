#!/usr/bin/env python3
"""Background removal and stage light in the real GTK window, with a private keyring holding a
fal key and the local stand-in services (whose matting endpoint keys the clip's green with
ffmpeg). A clip with a subject on pure green is opened; the video view's "Remove background…"
puts red behind the subject (the background chooser is answered too); "Stage light…" shows the
clip's frame, takes a click as a light and grades the clip; a second grade of a long clip is
stopped with Cancel and leaves no ffmpeg running. The generation panel shows its reference image
as a thumbnail. Screenshots go to CORVANE_MATTE_SHOTS_DIR (default /tmp/shots-63)."""
import base64
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from docs_util import DocsTestCase, ffmpeg  # noqa: E402
from drive_util import isolated_env  # noqa: E402
from keyring_test import SecretService  # noqa: E402
import requires  # noqa: E402
from videogen_util import FakeProviders  # noqa: E402
from viewer_util import make_png, needs_desktop_tools  # noqa: E402

SHOTS = os.environ.get("CORVANE_MATTE_SHOTS_DIR", "/tmp/shots-63")
# Encodes on a busy two-core machine take their time.
WAIT = 300.0

REMOVE = "document.getElementById('remove-bg')"
STAGE = "document.getElementById('stage-light')"


def js(value):
    return json.dumps(value)


def pixel(video, x, y, at=0.5):
    """The RGB of one pixel of the frame at `at` seconds, scaled to 1280×720."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-ss", f"{at:.3f}", "-i", video, "-frames:v", "1", "-vf",
                          "scale=1280:720", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, timeout=120, check=True).stdout
    at = (y * 1280 + x) * 3
    return tuple(raw[at:at + 3])


def ffmpeg_children(folder):
    """ffmpeg processes whose command line names a file of `folder`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and os.path.basename(argv[0].decode(errors="replace")) == "ffmpeg" and any(folder.encode() in a for a in argv):
            found.append(int(pid))
    return found


@needs_desktop_tools
@requires.programs("ffmpeg", "ffprobe", "dbus-daemon", "gdbus", "gnome-keyring-daemon", "secret-tool", "openssl")
class VideoMatteWindow(DocsTestCase):
    def setUp(self):
        super().setUp()
        self.fake = FakeProviders(os.path.join(self.root, "fake"))
        self.addCleanup(self.fake.close)
        env = isolated_env(self.root)
        self.secrets = SecretService(env)
        self.addCleanup(self.secrets.close)
        self.assertEqual(self.secrets.store("fal", "fal-matte-key").returncode, 0)
        self.changes = {"XDG_RUNTIME_DIR": env["XDG_RUNTIME_DIR"], "DBUS_SESSION_BUS_ADDRESS": env["DBUS_SESSION_BUS_ADDRESS"],
                        "CORVANE_KEYSTORE": None, **self.fake.env()}

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        self.settle()
        png = base64.b64decode(self.drive.shell("snapshot", {"label": "main"}))
        with open(os.path.join(SHOTS, f"{name}.png"), "wb") as f:
            f.write(png)

    def in_panel(self, panel, expression):
        return self.eval(f"(() => {{ const p = {panel}; if (!p) return null; return ({expression}); }})()")

    def wait_panel(self, panel, expression, what, timeout=WAIT):
        return self.wait_until(lambda: self.in_panel(panel, expression), what, timeout=timeout)

    def open_clip(self, path):
        self.open_file(path)
        name = os.path.basename(path)
        self.wait_view(f"v.dataset.playable === 'true' && v.dataset.path.endsWith({js('/' + name)})", f"{name} loaded")

    def test_remove_background_stage_light_and_cancel(self):
        folder = self.workspace("Matte", {"notes.md": "# notes\n"})
        clip = os.path.join(folder, "subject.mp4")
        ffmpeg("-f", "lavfi", "-i", "color=c=0x00ff00:s=320x180:r=30:d=2,drawbox=x=200:y=40:w=64:h=48:color=0xE0A080:t=fill",
               "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-t", "2", "-c:v", "libx264", "-preset", "ultrafast",
               "-pix_fmt", "yuv420p", "-c:a", "aac", clip)
        long_clip = os.path.join(folder, "long.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=120", "-c:v", "libx264", "-preset",
               "ultrafast", "-pix_fmt", "yuv420p", long_clip)
        with open(os.path.join(folder, "backdrop.png"), "wb") as f:
            f.write(make_png(64, 36, lambda x, y: (0, 0, 255)))
        self.start(env=self.changes)
        self.open_folder_from_menu(folder)
        self.wait_workspace_open(folder, timeout=WAIT)

        # "Remove background…" from the video view's tools row, red behind the subject.
        self.open_clip(clip)
        self.view("v.querySelector('.cv-video-remove-bg').click()")
        self.wait_panel(REMOVE, f"p.dataset.source === {js(clip)}", "the background panel on the clip")
        # The image chooser, answered; then back to a colour.
        self.in_panel(REMOVE, "(() => { const s = p.querySelector('#rbg-background'); s.value = 'image';"
                              " s.dispatchEvent(new Event('change')); return true; })()")
        self.drive.shell("dialog_answer", {"paths": [os.path.join(folder, "backdrop.png")]})
        self.in_panel(REMOVE, "(p.querySelector('#rbg-choose').click(), true)")
        self.wait_panel(REMOVE, "p.querySelector('#rbg-image-name').textContent === 'backdrop.png'", "the chosen image")
        self.in_panel(REMOVE, "(() => { const s = p.querySelector('#rbg-background'); s.value = 'color';"
                              " s.dispatchEvent(new Event('change')); const c = p.querySelector('#rbg-colour');"
                              " c.value = '#ff0000'; c.dispatchEvent(new Event('input')); return true; })()")
        self.shot("remove-bg-panel")
        self.in_panel(REMOVE, "(p.querySelector('#rbg-run').click(), true)")
        status = self.wait_panel(REMOVE, "p.dataset.busy === '' && p.querySelector('#rbg-status').textContent",
                                 "the removal's end")
        self.assertTrue(status.startswith("Written → " + os.path.join(folder, "nobg-")), status)
        output = status[len("Written → "):]
        self.assertTrue(output.endswith(".mp4"))
        self.shot("remove-bg-done")
        r, g, b = pixel(output, 20, 20)
        self.assertTrue(r > 200 and g < 60 and b < 60, (r, g, b))
        r, g, b = pixel(output, 928, 256)
        self.assertTrue(abs(r - 0xE0) < 30 and abs(g - 0xA0) < 30, (r, g, b))
        submit = self.fake.requests("/falq/fal-ai/birefnet/v2/video", "POST")
        self.assertEqual(len(submit), 1)
        self.assertEqual(submit[0]["headers"]["Authorization"], "Key fal-matte-key")
        self.assertEqual(json.loads(submit[0]["body"])["video_output_type"], "VP9 (.webm)")
        self.wait_until(lambda: os.path.basename(output) in (self.tab_titles() or []), "the result in a tab")

        # "Stage light…": the clip's frame, a click as a light, a grade from 0.5 s on.
        self.open_clip(clip)
        self.view("v.querySelector('.cv-video-stage-light').click()")
        self.wait_panel(STAGE, f"p.dataset.source === {js(clip)} && (p.querySelector('#stage-image').getAttribute('src') || '')"
                               ".startsWith('data:image/jpeg;base64,')", "the stage-light panel with the frame")
        self.wait_panel(STAGE, "p.querySelector('#stage-image').naturalWidth === 640", "the frame drawn")
        self.assertEqual(self.in_panel(STAGE, "p.querySelector('#stage-time').max"), "2")
        self.in_panel(STAGE, "(() => { const i = p.querySelector('#stage-image'); const r = i.getBoundingClientRect();"
                             " i.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: r.left + r.width * 0.72,"
                             " clientY: r.top + r.height * 0.35 })); return true; })()")
        self.wait_panel(STAGE, "p.dataset.lights === '1'", "one light placed")
        self.in_panel(STAGE, "(() => { const c = p.querySelector('#stage-cut'); c.value = '0.5'; return true; })()")
        self.shot("stage-light-panel")
        self.in_panel(STAGE, "(p.querySelector('#stage-run').click(), true)")
        status = self.wait_panel(STAGE, "p.dataset.busy === '' && p.querySelector('#stage-status').textContent",
                                 "the grade's end")
        self.assertTrue(status.startswith("Written → " + os.path.join(folder, "stage-")), status)
        graded = status[len("Written → "):]
        self.assertTrue(os.path.getsize(graded) > 0)
        self.shot("stage-light-done")

        # A second grade, of a long clip, stopped with Cancel.
        self.open_clip(long_clip)
        self.wait_panel(STAGE, f"p.dataset.source === {js(long_clip)}", "the panel on the long clip")
        self.in_panel(STAGE, "(p.querySelector('#stage-run').click(), true)")
        self.wait_panel(STAGE, "p.querySelector('#stage-status').textContent === '무대 조명 그레이딩 중… (전체 길이 인코딩)'",
                        "the long grade under way")
        self.wait_until(lambda: ffmpeg_children(folder), "the long grade's ffmpeg")
        self.shot("stage-light-running")
        self.in_panel(STAGE, "(p.querySelector('#stage-cancel').click(), true)")
        self.wait_panel(STAGE, "p.dataset.busy === '' && p.querySelector('#stage-status').textContent === 'Cancelled'",
                        "the cancelled grade")
        self.assertEqual(ffmpeg_children(folder), [])
        self.assertEqual(sorted(n for n in os.listdir(folder) if n.startswith("stage-")), [os.path.basename(graded)],
                         "a stopped grade leaves no half-written clip")

        # The generation panel: the chosen reference image as a thumbnail.
        self.click_button("#toggle-video-queue", "!!document.getElementById('video-queue')")
        self.click_button("#vgen-new", "document.querySelectorAll('#vgen-provider option').length === 6")
        self.eval("(() => { const s = document.getElementById('vgen-provider'); s.value = 'fal';"
                  " s.dispatchEvent(new Event('change')); })(); null")
        self.wait_until(lambda: self.eval("!!document.querySelector('.vgen-add-images')"), "a model that takes images")
        self.drive.shell("dialog_answer", {"paths": [os.path.join(folder, "backdrop.png")]})
        self.eval("document.querySelector('.vgen-add-images').click(); null")
        self.wait_until(lambda: self.eval("(document.querySelector('.vgen-thumb img')?.getAttribute('src') || '')"
                                          ".startsWith('data:image/png;base64,')"), "the thumbnail")
        self.shot("video-gen-thumbnails")

    def click_button(self, selector, then):
        if not self.eval(f"!!({then})"):
            self.wait_until(lambda: self.eval(f"!!document.querySelector({js(selector)})"), selector)
            self.eval(f"document.querySelector({js(selector)}).click(); null")
        self.wait_until(lambda: self.eval(f"!!({then})"), then)


if __name__ == "__main__":
    unittest.main()
