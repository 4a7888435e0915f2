"""A private PulseAudio daemon for tests: its own XDG_RUNTIME_DIR, a null sink "spk" as the
speakers and a microphone "mic" (a remap of a second null sink's monitor, "micsink.monitor") as
the default source. The microphone runs on the wall clock: silence, or whatever is played into
"micsink" (speak() plays espeak-ng speech there).

    with SoundDaemon() as sound:
        env = sound.client_env(os.environ)   # for the app and for pactl, paplay, ffmpeg -f pulse
        sound.speak("the meeting starts at nine", loop=True)

With second_mic=True a second microphone "mic2" ("Mic 2", a remap of "micsink2.monitor") is
there too; the default stays "mic".

Run as a script it starts a daemon, prints one JSON line {"runtime_dir", "server", "pid"} and
keeps the daemon until its standard input ends (the C++ tests' sound_daemon.h does that); the
argument --second-mic adds "mic2"."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

START_TIMEOUT = 60.0


class SoundDaemon:
    def __init__(self, second_mic=False):
        self.runtime_dir = tempfile.mkdtemp(prefix="corvane-sound-")
        os.chmod(self.runtime_dir, 0o700)
        self.server = "unix:" + os.path.join(self.runtime_dir, "pulse", "native")
        self.players = []
        env = self.client_env(os.environ)
        # The daemon keeps its cookie and state under this HOME, never the developer's own.
        env["HOME"] = self.runtime_dir
        env.pop("PULSE_SERVER", None)
        self.log = open(os.path.join(self.runtime_dir, "daemon.log"), "wb")
        modules = [
            # Clients of other HOMEs (the app's scratch HOME) have no cookie of ours.
            "--load=module-native-protocol-unix auth-anonymous=1",
            "--load=module-null-sink sink_name=spk",
            "--load=module-null-sink sink_name=micsink",
            "--load=module-remap-source source_name=mic master=micsink.monitor"
            " source_properties=device.description=Mic",
        ]
        if second_mic:
            modules += [
                "--load=module-null-sink sink_name=micsink2",
                "--load=module-remap-source source_name=mic2 master=micsink2.monitor"
                " source_properties=\"device.description='Mic 2'\"",
            ]
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
             "--use-pid-file=no", "--log-target=stderr", *modules],
            env=env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        try:
            self._wait_ready(["mic", "mic2"] if second_mic else ["mic"])
            self.pactl("set-default-sink", "spk")
            self.pactl("set-default-source", "mic")
        except BaseException:
            self.stop()
            raise

    def client_env(self, base):
        """`base` with this daemon as the server of every libpulse client."""
        env = dict(base)
        env["XDG_RUNTIME_DIR"] = self.runtime_dir
        env["PULSE_SERVER"] = self.server
        return env

    def pactl(self, *args):
        done = subprocess.run(["pactl", *args], env=self.client_env(os.environ), capture_output=True,
                              text=True, timeout=30)
        if done.returncode != 0:
            raise AssertionError(f"pactl {' '.join(args)}: {done.stderr.strip()}")
        return done.stdout

    def _wait_ready(self, sources):
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.process.poll() is not None:
                raise AssertionError("pulseaudio ended at start: " + self._log_text())
            done = subprocess.run(["pactl", "list", "short", "sources"], env=self.client_env(os.environ),
                                  capture_output=True, text=True, timeout=30)
            if done.returncode == 0 and all(f"\t{name}\t" in done.stdout for name in sources):
                return
            if time.monotonic() > deadline:
                raise AssertionError("pulseaudio did not get ready: " + self._log_text())
            time.sleep(0.1)

    def _log_text(self):
        with open(os.path.join(self.runtime_dir, "daemon.log"), encoding="utf-8", errors="replace") as f:
            return f.read()[-4000:]

    def source_state(self, name="mic"):
        """"RUNNING", "IDLE" or "SUSPENDED", as pactl lists the source."""
        for line in self.pactl("list", "short", "sources").splitlines():
            fields = line.split("\t")
            if len(fields) >= 5 and fields[1] == name:
                return fields[4]
        return None

    def speech_wav(self, text):
        path = os.path.join(self.runtime_dir, f"speech-{len(self.players)}.wav")
        subprocess.run(["espeak-ng", "-v", "en-us", "-s", "140", "-w", path, text], check=True,
                       capture_output=True, timeout=60)
        return path

    def speak(self, text, loop=False):
        """Plays espeak-ng's reading of `text` into the microphone; with `loop` again and again
        until stop_speaking() or stop(). Returns at once."""
        wav = self.speech_wav(text)
        script = 'while paplay --device=micsink "$0"; do :; done' if loop else 'paplay --device=micsink "$0"'
        player = subprocess.Popen(["sh", "-c", script, wav], env=self.client_env(os.environ),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        self.players.append(player)
        return player

    def stop_speaking(self):
        for player in self.players:
            try:
                os.killpg(player.pid, signal.SIGKILL)  # the loop and the paplay it runs
            except ProcessLookupError:
                pass
            player.wait()
        self.players = []

    def stop(self):
        self.stop_speaking()
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.runtime_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def main():
    daemon = SoundDaemon(second_mic="--second-mic" in sys.argv[1:])
    try:
        print(json.dumps({"runtime_dir": daemon.runtime_dir, "server": daemon.server,
                          "pid": daemon.process.pid}), flush=True)
        for line in sys.stdin:
            words = line.split(None, 1)
            if words and words[0] == "speak":
                daemon.speak(words[1].strip() if len(words) > 1 else "testing one two three", loop=True)
            elif words and words[0] == "quiet":
                daemon.stop_speaking()
            print("ok", flush=True)
    finally:
        daemon.stop()


if __name__ == "__main__":
    main()
