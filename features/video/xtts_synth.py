"""Speaks every line of a dub with one load of the XTTS model.

Run as: python xtts_synth.py SPEC.json

The job file is read, and every line checked, before the speech package is imported:
importing it loads torch and takes long, and a bad job file should fail at once.
"""
import json
import sys

DEFAULT_MODEL = "tts_models/multilingual/multi-dataset/xtts_v2"


def read_spec(path):
    with open(path, encoding="utf-8") as f:
        spec = json.load(f)
    language = spec.get("language") or "en"
    default_wav = spec.get("speaker_wav")
    lines = []
    for segment in spec["segments"]:
        wav = segment.get("speaker_wav") or default_wav
        lines.append((segment["text"], segment["out_path"], wav))
    return spec.get("model") or DEFAULT_MODEL, language, lines


def main():
    model, language, lines = read_spec(sys.argv[1])
    from TTS.api import TTS

    tts = TTS(model, progress_bar=False)
    total = len(lines)
    for number, (text, out_path, wav) in enumerate(lines, 1):
        tts.tts_to_file(text=text, speaker_wav=wav, language=language, file_path=out_path)
        print(f"SYNTH {number}/{total}", flush=True)
    print("DONE", flush=True)


if __name__ == "__main__":
    main()
