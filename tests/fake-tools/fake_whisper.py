#!/usr/bin/python3
"""Recording stand-ins for the whisper command-line tools, for tests (standard library only).

Each folder below holds one tool, so that a test puts exactly the tool it wants first on PATH:

  recording/mlx/mlx_whisper              recording/faster/whisper-ctranslate2
  recording/openai/whisper               recording/cpp/whisper-cli
  sleeping/whisper-cli                   (sleeps until killed: cancel and time-out tests)
  pocketsphinx/whisper-cli               (real recognition through pocketsphinx; own script)

A recording tool finds its audio and output folder in its arguments the way the real tool does,
writes "<output folder>/<audio stem>.srt" (and, for whisper-ctranslate2 with "--output_format
all", the word-timestamp JSON "<audio stem>.json"), prints whisper's verbose segment lines on
stdout and a loading line on stderr, and exits 0. Environment knobs:

  FAKE_WHISPER_RECORD  a file to which one JSON line per run is appended: {"tool", "argv" (after
                       the program), "pid", "pgid", "env" (PATH, CORVANE_PRO_VIDEO_EDIT,
                       CORVANE_RTZR_KEY, CORVANE_PYANNOTE_TOKEN; null when unset), "grandchild",
                       "wav" (channels, sample rate, bits of the audio when it is a PCM WAV file,
                       else null)}
  FAKE_WHISPER_SRT     a file whose bytes are written as the SRT instead of the two default cues
                       (an empty file gives an empty SRT)
  FAKE_WHISPER_EXIT    exit with this status, writing nothing
  FAKE_WHISPER_SIGNAL  end by this signal number, writing nothing
  FAKE_WHISPER_NO_SRT  set: exit 0 without writing the SRT
  FAKE_WHISPER_SLEEP   seconds to wait (in a child "sleep" of the same process group, recorded as
                       "grandchild") before writing; the sleeping tool defaults it to 600
  FAKE_WHISPER_BAD_BYTES  set: print a stdout line holding bytes that are not UTF-8 first
"""
import json
import os
import struct
import subprocess
import sys

DEFAULT_SRT = (
    "1\n00:00:00,000 --> 00:00:01,500\nhello from the fake\n\n"
    "2\n00:00:01,500 --> 00:00:03,000\nsecond cue\n\n"
)

DEFAULT_WORDS = {
    "language": "en",
    "text": " hello from the fake second cue",
    "segments": [
        {"start": 0.0, "end": 1.5, "text": " hello from the fake",
         "words": [{"start": 0.0, "end": 0.4, "word": " hello", "probability": 0.9},
                   {"start": 0.4, "end": 0.8, "word": " from", "probability": 0.9},
                   {"start": 0.8, "end": 1.1, "word": " the", "probability": 0.9},
                   {"start": 1.1, "end": 1.5, "word": " fake", "probability": 0.9}]},
        {"start": 1.5, "end": 3.0, "text": " second cue",
         "words": [{"start": 1.5, "end": 2.2, "word": " second", "probability": 0.9},
                   {"start": 2.2, "end": 3.0, "word": " cue", "probability": 0.9}]},
    ],
}


def option(args, name):
    for i, arg in enumerate(args):
        if arg == name and i + 1 < len(args):
            return args[i + 1]
    return None


def stem_of(path):
    base = os.path.basename(path)
    return base.rsplit(".", 1)[0] if "." in base else base


def wav_format(path):
    """[channels, sample rate, bits per sample] of a PCM WAV file, else None."""
    try:
        with open(path, "rb") as f:
            head = f.read(44)
    except OSError:
        return None
    if len(head) < 36 or head[0:4] != b"RIFF" or head[8:12] != b"WAVE" or head[12:16] != b"fmt ":
        return None
    fmt, channels, rate = struct.unpack("<HHI", head[20:28])
    bits = struct.unpack("<H", head[34:36])[0]
    return [channels, rate, bits] if fmt == 1 else None


def audio_of(tool, args):
    return option(args, "-f") if tool in ("whisper-cli", "whisper-cpp") else args[0]


def outputs(tool, args):
    """(srt path, word json path or None) where the real tool would write them."""
    if tool in ("whisper-cli", "whisper-cpp"):
        return option(args, "-of") + ".srt", None
    audio = args[0]
    folder = option(args, "--output-dir") or option(args, "--output_dir") or "."
    srt = os.path.join(folder, stem_of(audio) + ".srt")
    words = None
    if tool == "whisper-ctranslate2" and option(args, "--output_format") == "all":
        words = os.path.join(folder, stem_of(audio) + ".json")
    return srt, words


def main(tool, sleep_default=None):
    args = sys.argv[1:]
    env = os.environ
    grandchild = None
    sleep = env.get("FAKE_WHISPER_SLEEP", sleep_default)
    if sleep:
        grandchild = subprocess.Popen(["/bin/sleep", str(sleep)])
    record = env.get("FAKE_WHISPER_RECORD")
    if record:
        entry = {
            "tool": tool, "argv": args, "pid": os.getpid(), "pgid": os.getpgid(0),
            "env": {k: env.get(k) for k in ("PATH", "CORVANE_PRO_VIDEO_EDIT", "CORVANE_RTZR_KEY",
                                             "CORVANE_PYANNOTE_TOKEN")},
            "grandchild": grandchild.pid if grandchild else None,
            "wav": wav_format(audio_of(tool, args)),
        }
        with open(record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
    out = sys.stdout.buffer
    if env.get("FAKE_WHISPER_BAD_BYTES"):
        out.write(b"  bad \xff\xfe bytes  \r\n")
    sys.stderr.write("fake %s: loading model\n\n" % tool)
    sys.stderr.flush()
    out.flush()
    if grandchild:
        grandchild.wait()
    if env.get("FAKE_WHISPER_EXIT"):
        sys.exit(int(env["FAKE_WHISPER_EXIT"]))
    if env.get("FAKE_WHISPER_SIGNAL"):
        os.kill(os.getpid(), int(env["FAKE_WHISPER_SIGNAL"]))
    srt_path, words_path = outputs(tool, args)
    if not env.get("FAKE_WHISPER_NO_SRT"):
        srt = DEFAULT_SRT.encode()
        if env.get("FAKE_WHISPER_SRT"):
            with open(env["FAKE_WHISPER_SRT"], "rb") as f:
                srt = f.read()
        with open(srt_path, "wb") as f:
            f.write(srt)
        if words_path:
            with open(words_path, "w", encoding="utf-8") as f:
                json.dump(DEFAULT_WORDS, f)
    out.write(b"[00:00:00.000 --> 00:00:01.500]  hello from the fake\n")
    out.write(b"[00:00:01.500 --> 00:00:03.000]  second cue\n")
    out.flush()


if __name__ == "__main__":
    main(os.path.basename(sys.argv[0]))
