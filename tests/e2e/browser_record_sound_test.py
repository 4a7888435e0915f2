"""The browser panel's recording gets the sound the speakers play: the app runs headless with a
real headless Chromium and a private PulseAudio daemon (tests/support/sound_daemon.py) whose
speakers "spk" play a tone while the panel records; the finished MP4 carries an AAC stream that
sox hears. Without a sound server the recording stays a silent video."""

import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import drive_util  # noqa: E402
import requires  # noqa: E402
from bridge_test import app_stderr  # noqa: E402

sys.path.insert(0, os.path.join(drive_util.SOURCE_DIR, "tests", "support"))
from sound_daemon import SoundDaemon  # noqa: E402

# Something moves, so the screencast keeps sending frames.
PAGE = """<!doctype html><title>Moving</title>
<style>@keyframes slide { from { margin-left: 0 } to { margin-left: 600px } }
#box { width: 80px; height: 80px; background: teal; animation: slide 1s linear infinite alternate }</style>
<div id="box"></div>"""

RECORD_SECONDS = 4


def wait_until(predicate, timeout=90.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def streams(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name",
                           "-of", "csv=p=0", path], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return sorted(line.strip() for line in done.stdout.splitlines() if line.strip())


def max_amplitude(path, folder):
    """sox stat's maximum amplitude of the file's sound, decoded to WAV by ffmpeg."""
    wav = os.path.join(folder, "decoded.wav")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", path, "-vn", wav], check=True, timeout=120)
    stat = subprocess.run(["sox", wav, "-n", "stat"], capture_output=True, text=True, timeout=120).stderr
    for line in stat.splitlines():
        if line.startswith("Maximum amplitude:"):
            return float(line.split(":", 1)[1])
    raise AssertionError("sox stat gave no maximum amplitude:\n" + stat)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@requires.programs("chromium", "ffmpeg", "ffprobe", "sox", "pulseaudio", "pactl", "paplay")
class RecordingCase(unittest.TestCase):
    def start_app(self, env_change):
        self.root = tempfile.mkdtemp(prefix="corvane-record-sound-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        site = os.path.join(self.root, "site")
        os.makedirs(site)
        with open(os.path.join(site, "moving.html"), "w", encoding="utf-8") as f:
            f.write(PAGE)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), lambda *a, **k: QuietHandler(*a, directory=site, **k))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        self.drive = drive_util.Drive(self.root)
        self.drive.env["CORVANE_BROWSER_HEADLESS"] = "1"
        self.drive.env = env_change(self.drive.env)
        self.drive.start()
        self.addCleanup(lambda: self.drive.running and self.drive.stop())
        self.ws = os.path.realpath(os.path.join(self.root, "ws"))
        os.makedirs(self.ws)
        self.drive.call("agent_browser_set_active", {"key": self.ws})
        url = f"http://127.0.0.1:{server.server_address[1]}/moving.html"
        self.assertIsNone(self.drive.call("agent_browser_start", {"url": url, "key": self.ws}))
        # A frame is there before the recording starts, so the video begins at once.
        self.assertTrue(wait_until(lambda: self.drive.call("agent_browser_relay_frame", {"since": 0}).get("frame")))

    def sysaudio_lines(self):
        return [line for line in app_stderr(self.drive).splitlines() if line.startswith("[SYSAUDIO] ")]


class RecordingWithSound(RecordingCase):
    def setUp(self):
        self.sound = SoundDaemon()
        self.addCleanup(self.sound.stop)
        self.start_app(self.sound.client_env)
        tone = os.path.join(self.root, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth", "2", "sine", "440",
                        "vol", "0.5"], check=True, timeout=60)
        # The tone again and again into the speakers until the test ends.
        self.player = subprocess.Popen(["sh", "-c", 'while paplay --device=spk "$0"; do :; done', tone],
                                       env=self.sound.client_env(os.environ), start_new_session=True)
        self.addCleanup(self.stop_player)

    def stop_player(self):
        if self.player.poll() is None:
            os.killpg(self.player.pid, signal.SIGKILL)
        self.player.wait()

    def capturing(self):
        return 'media.name = "System audio"' in self.sound.pactl("list", "source-outputs")

    def test_the_video_has_the_sound_the_speakers_played(self):
        path = os.path.join(self.ws, "with-sound.mp4")
        self.assertEqual(self.drive.call("agent_browser_record_start", {"path": path, "fps": 10}), path)
        self.assertTrue(wait_until(self.capturing), self.sound.pactl("list", "source-outputs"))
        time.sleep(RECORD_SECONDS)  # the length of the recording, not a wait for anything
        self.assertEqual(self.drive.call("agent_browser_record_stop"), path)

        self.assertTrue(wait_until(lambda: not self.capturing(), timeout=60), "the capture ends with the recording")
        self.assertEqual(streams(path), ["aac,audio", "h264,video"])
        self.assertGreater(max_amplitude(path, self.root), 0.1)
        lines = self.sysaudio_lines()
        self.assertIn(f"[SYSAUDIO] muxed the sound into {path}", lines)
        started = [line for line in lines if line.startswith("[SYSAUDIO] IOProc started -> ")]
        self.assertEqual(len(started), 1, lines)
        # The raw file lived in a private working folder that is gone with the recording.
        raw = started[0].split(" -> ", 1)[1]
        self.assertTrue(raw.endswith("/audio.f32le"), raw)
        self.assertFalse(os.path.exists(os.path.dirname(raw)), raw)
        self.assertIn(f"[SYSAUDIO] stopped and flushed {raw}", lines)
        # Only the recording is left beside it: the mux's own file was renamed over it.
        self.assertEqual(sorted(os.listdir(self.ws)), ["with-sound.mp4"])


class RecordingWithoutSoundServer(RecordingCase):
    def setUp(self):
        def no_server(env):
            env = dict(env)
            env["PULSE_SERVER"] = "unix:" + os.path.join(self.root, "no-server")
            return env
        self.start_app(no_server)

    def test_the_video_is_made_silent(self):
        path = os.path.join(self.ws, "silent.mp4")
        self.assertEqual(self.drive.call("agent_browser_record_start", {"path": path, "fps": 10}), path)
        self.assertEqual(self.drive.call("agent_browser_record_stop"), path)
        self.assertEqual(streams(path), ["h264,video"])
        lines = self.sysaudio_lines()
        self.assertTrue(any(line.startswith("[SYSAUDIO] recording without sound: create process tap: OSStatus ")
                            for line in lines), lines)


if __name__ == "__main__":
    unittest.main()
