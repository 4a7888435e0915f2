"""What the speaker end-to-end tests share: the two-voice espeak-ng dialogue and its SRT, the
local speaker route on the numpy stand-in of sherpa-onnx in a test home, and the process checks
of a cancelled diarizer."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import sherpa_standin_venv  # noqa: E402

VOICES = [("en-us+m3", "good morning, shall we go through the release plan for friday"),
          ("en-us+f4", "yes, the build is green and the release notes are written already"),
          ("en-us+m3", "then we only need the sign off from the support team today"),
          ("en-us+f4", "I will ask them after lunch and send you their answer"),
          ("en-us+m3", "great, and are the translations complete for all four languages"),
          ("en-us+f4", "two of them are done, the other two arrive tomorrow morning"),
          ("en-us+m3", "fine, then we meet again on thursday to check the last items"),
          ("en-us+f4", "thursday works for me, I will book the room for ten o'clock")]
SEGMENTATION = os.path.join("sherpa-onnx-pyannote-segmentation-3-0", "model.onnx")
EMBEDDING = "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx"


def srt_time(seconds):
    ms = int(round(seconds * 1000))
    return f"{ms // 3600000:02d}:{ms // 60000 % 60:02d}:{ms // 1000 % 60:02d},{ms % 1000:03d}"


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


def running(pid):
    """Whether `pid` is a live process (a zombie waiting for its reaper does not count)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def processes_mentioning(text):
    """Live processes whose command line holds `text`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() not in f.read():
                    continue
        except OSError:
            continue
        if running(pid):
            found.append(int(pid))
    return found


def spoken_dialogue(scratch, out, pause=0.0):
    """Writes the two-voice dialogue to `out` (16 kHz mono) and returns its SRT text and cues
    (start, end, text), each cue inside its own utterance. A `pause` of silence after every line
    keeps each voice's speech apart from the next, so that speaker turns end where lines do."""
    parts, cues, start = [], [], 0.0
    silence = None
    if pause:
        silence = os.path.join(scratch, "pause.wav")
        subprocess.run(["sox", "-n", "-r", "22050", "-c", "1", "-b", "16", silence, "trim", "0", str(pause)],
                       check=True, timeout=120, stdin=subprocess.DEVNULL, capture_output=True)
    for i, (voice, text) in enumerate(VOICES):
        part = os.path.join(scratch, f"line{i}.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-w", part, text], check=True, timeout=120,
                       stdin=subprocess.DEVNULL, capture_output=True)
        length = float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                       "csv=p=0", part], check=True, timeout=60, capture_output=True,
                                      text=True).stdout)
        parts.append(part)
        cues.append((start + 0.2, start + length - 0.2, text))
        start += length
        if silence:
            parts.append(silence)
            start += pause
    subprocess.run(["sox", *parts, "-r", "16000", "-c", "1", out], check=True, timeout=120,
                   stdin=subprocess.DEVNULL, capture_output=True)
    srt = "".join(f"{i + 1}\n{srt_time(a)} --> {srt_time(b)}\n{text}\n\n" for i, (a, b, text) in enumerate(cues))
    return srt, cues


def install_local_diarizer(env, scratch, hang=False):
    """The stand-in in the managed environment of env's HOME, its models already in place.
    With `hang` the stand-in's worker hangs in its diarizer with a child of its own and writes
    the child's pid and its own to the returned file."""
    home = env["HOME"]
    sherpa_standin_venv.make(home)
    pidfile = None
    if hang:
        pidfile = os.path.join(scratch, "standin.pid")
        env.update({"SHERPA_STANDIN_HANG": "silent", "SHERPA_STANDIN_PIDFILE": pidfile})
    models = os.path.join(home, ".corvane", "models", "diarization")
    os.makedirs(os.path.dirname(os.path.join(models, SEGMENTATION)), exist_ok=True)
    for name in (SEGMENTATION, EMBEDDING):
        with open(os.path.join(models, name), "wb") as f:
            f.write(b"stand-in model")
    return pidfile
