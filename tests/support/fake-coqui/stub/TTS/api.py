"""The one class of the coqui TTS API that the dub batch uses, speaking with espeak-ng."""
import json
import os
import subprocess
import time


def _mode():
    mode = os.environ.get("FAKE_COQUI_MODE")
    folder = os.environ.get("FAKE_COQUI_LOG")
    if not mode and folder and os.path.isfile(os.path.join(folder, "mode")):
        with open(os.path.join(folder, "mode"), encoding="utf-8") as f:
            mode = f.read().strip()
    return mode


def _log(record):
    folder = os.environ.get("FAKE_COQUI_LOG")
    if folder:
        with open(os.path.join(folder, "calls.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


class TTS:
    def __init__(self, model_name=None, progress_bar=True, **_):
        self.model_name = model_name
        _log({"load": model_name, "progress_bar": progress_bar})

    def tts_to_file(self, text, speaker_wav=None, language=None, file_path=None, **_):
        _log({"text": text, "speaker_wav": speaker_wav, "language": language, "file_path": file_path})
        if _mode() == "hang":
            while True:
                time.sleep(1)
        if "nofile" in text:
            return file_path
        subprocess.run(["espeak-ng", "--stdin", "-w", file_path], input=text.encode("utf-8"), check=True)
        return file_path
