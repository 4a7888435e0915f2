#!/usr/bin/env python3
"""Local speaker diarization on sherpa-onnx.

Orchestrator:  diarize.py <audio.wav> <models_dir> <out.json> <num_speakers> <threshold>
Worker:        diarize.py --worker <audio> <models> <threshold> <num_speakers> <lo> <hi> <n_chunks> <out>

The recording is cut into overlapping windows. Short-lived worker processes diarize a batch of
windows each (the ONNX runtime's native memory only goes back to the system when its process
ends) and leave one summary per local speaker: its unit-length voice embedding and its turns.
The orchestrator keeps only those summaries and matches speakers across windows with numpy.
"""

import hashlib
import json
import os
import signal
import subprocess
import sys
import tarfile
import threading
import time
import urllib.request
import wave

CHUNK_S = 120.0
OVERLAP_S = 10.0
STEP_S = CHUNK_S - OVERLAP_S
BATCH_CHUNKS = 6
STALL_TIMEOUT_S = 180
WORKER_TIMEOUT_S = 600
GLOBAL_STITCH_GATE = 0.65

MIN_SEGMENT_S = 0.2
MIN_SPEAKER_S = 0.5
MAJOR_SPEECH_S = 10.0
MERGE_GAP_S = 0.5
END_SKIP_S = 0.05
WATCH_EVERY_S = 2
READ_BLOCK = 1 << 20

SEGMENTATION_DIR = "sherpa-onnx-pyannote-segmentation-3-0"
SEGMENTATION_ARCHIVE = "segmentation.tar.bz2"
EMBEDDING_FILE = "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx"
DEFAULT_MODELS_BASE = "https://github.com/k2-fsa/sherpa-onnx/releases/download"


def say(line):
    print(line, flush=True)


# ---- models ----------------------------------------------------------------------------------


def models_base():
    base = os.environ.get("CORVANE_DIARIZATION_MODELS_BASE", "").strip()
    return (base or DEFAULT_MODELS_BASE).rstrip("/")


def expected_digests():
    """The two SHA-256 digests (segmentation archive, embedding model) when configured."""
    text = os.environ.get("CORVANE_DIARIZATION_MODELS_SHA256", "").replace(",", " ").split()
    if not text:
        return None, None
    if len(text) != 2 or any(len(d) != 64 or any(c not in "0123456789abcdefABCDEF" for c in d) for d in text):
        raise SystemExit("CORVANE_DIARIZATION_MODELS_SHA256 must hold two hex SHA-256 digests")
    return text[0].lower(), text[1].lower()


def download(url, target, digest):
    """Fetches url into target through target.part; a digest mismatch deletes the part file."""
    say("DL " + os.path.basename(target))
    part = target + ".part"
    sha = hashlib.sha256()
    with urllib.request.urlopen(url, timeout=120) as answer, open(part, "wb") as out:
        while True:
            block = answer.read(READ_BLOCK)
            if not block:
                break
            sha.update(block)
            out.write(block)
        length = answer.headers.get("Content-Length")
    if length is not None and os.path.getsize(part) != int(length):
        raise SystemExit("download of %s was cut off" % os.path.basename(target))
    if digest is not None and sha.hexdigest() != digest:
        os.remove(part)
        raise SystemExit("download of %s does not match its SHA-256 digest" % os.path.basename(target))
    os.replace(part, target)


def inside(folder, name):
    root = os.path.realpath(folder)
    path = os.path.realpath(os.path.join(root, name))
    return path == root or path.startswith(root + os.sep)


def safe_extract(archive, folder):
    """Unpacks only plain files and folders whose paths stay inside `folder`. Links, devices,
    absolute paths and members reaching outside are refused (this Python has no tarfile data
    filter, so every member is checked here)."""
    with tarfile.open(archive, "r:bz2") as tar:
        for member in tar:
            name = member.name
            if os.path.isabs(name) or name.startswith(("/", "\\")):
                print("refused archive member (absolute path): %s" % name, file=sys.stderr, flush=True)
                continue
            if not (member.isfile() or member.isdir()):
                print("refused archive member (not a plain file): %s" % name, file=sys.stderr, flush=True)
                continue
            if ".." in name.replace("\\", "/").split("/") or not inside(folder, name):
                print("refused archive member (outside the models folder): %s" % name, file=sys.stderr, flush=True)
                continue
            path = os.path.join(folder, name)
            if member.isdir():
                os.makedirs(path, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if not inside(folder, os.path.dirname(path)):
                continue
            source = tar.extractfile(member)
            if os.path.lexists(path) and (os.path.islink(path) or not os.path.isfile(path)):
                os.remove(path)
            with open(path, "wb") as out:
                while True:
                    block = source.read(READ_BLOCK)
                    if not block:
                        break
                    out.write(block)


def model_paths(models):
    return os.path.join(models, SEGMENTATION_DIR, "model.onnx"), os.path.join(models, EMBEDDING_FILE)


def ensure_models(models):
    os.makedirs(models, exist_ok=True)
    segmentation, embedding = model_paths(models)
    seg_digest, emb_digest = expected_digests()
    base = models_base()
    if not os.path.isfile(segmentation):
        archive = os.path.join(models, SEGMENTATION_ARCHIVE)
        download("%s/speaker-segmentation-models/%s.tar.bz2" % (base, SEGMENTATION_DIR), archive, seg_digest)
        say("DL extracting segmentation")
        try:
            safe_extract(archive, models)
        finally:
            os.remove(archive)
        if not os.path.isfile(segmentation):
            raise SystemExit("the segmentation archive holds no %s/model.onnx" % SEGMENTATION_DIR)
    if not os.path.isfile(embedding):
        download("%s/speaker-recongition-models/%s" % (base, EMBEDDING_FILE), embedding, emb_digest)
    return segmentation, embedding


# ---- audio -----------------------------------------------------------------------------------


def wav_duration(path):
    with wave.open(path, "rb") as w:
        return w.getnframes() / float(w.getframerate())


def load_wav(path, target_rate):
    import numpy as np

    with wave.open(path, "rb") as w:
        rate = w.getframerate()
        channels = w.getnchannels()
        width = w.getsampwidth()
        frames = w.readframes(w.getnframes())
    if width != 2:
        raise SystemExit("expected 16-bit PCM, got %d-byte samples" % width)
    samples = np.frombuffer(frames, dtype="<i2").astype(np.float32) / 32768.0
    if channels > 1:
        samples = samples[::channels]
    if rate != target_rate:
        count = int(len(samples) * target_rate // rate)
        index = (np.arange(count, dtype=np.int64) * rate) // target_rate
        samples = samples[index[index < len(samples)]]
    return np.ascontiguousarray(samples, dtype=np.float32)


def window_count(duration):
    if duration <= CHUNK_S:
        return 1
    return int((duration - OVERLAP_S + STEP_S - 1e-9) // STEP_S) + 1


def unit(vector):
    import numpy as np

    norm = float(np.linalg.norm(vector))
    return vector / norm if norm > 1e-9 else vector


# ---- worker ----------------------------------------------------------------------------------


def thread_count():
    return min(os.cpu_count() or 4, 6)


def die_with_orchestrator():
    """A worker lives in a session of its own, so the group kill that ends the orchestrator on a
    cancel does not reach it: it asks the kernel to end it when the orchestrator goes, and leaves
    at once when the orchestrator is already gone."""
    parent = os.environ.get("CORVANE_DIARIZE_ORCHESTRATOR", "")
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(1, int(signal.SIGKILL), 0, 0, 0)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    if parent.isdigit() and os.getppid() != int(parent):
        os._exit(1)


def run_worker(argv):
    die_with_orchestrator()
    audio, models, threshold, num_speakers, lo, hi, n_chunks, out = argv
    threshold = float(threshold)
    num_speakers = int(num_speakers)
    lo, hi, n_chunks = int(lo), int(hi), int(n_chunks)

    import numpy as np
    import sherpa_onnx

    threads = thread_count()
    segmentation, embedding = ensure_models(models)
    config = sherpa_onnx.OfflineSpeakerDiarizationConfig(
        segmentation=sherpa_onnx.OfflineSpeakerSegmentationModelConfig(
            pyannote=sherpa_onnx.OfflineSpeakerSegmentationPyannoteModelConfig(model=segmentation),
            num_threads=threads,
        ),
        embedding=sherpa_onnx.SpeakerEmbeddingExtractorConfig(model=embedding, num_threads=threads),
        clustering=sherpa_onnx.FastClusteringConfig(
            num_clusters=num_speakers if num_speakers > 0 else -1, threshold=threshold
        ),
        min_duration_on=0.3,
        min_duration_off=0.5,
    )
    diarizer = sherpa_onnx.OfflineSpeakerDiarization(config)
    extractor = sherpa_onnx.SpeakerEmbeddingExtractor(
        sherpa_onnx.SpeakerEmbeddingExtractorConfig(model=embedding, num_threads=threads)
    )
    rate = diarizer.sample_rate
    samples = load_wav(audio, rate)
    duration = len(samples) / float(rate)

    records = []
    for c in range(lo, hi):
        position = c * STEP_S
        if position >= duration - END_SKIP_S:
            break
        begin = int(position * rate)
        end = int(min(position + CHUNK_S, duration) * rate)
        window = samples[begin:end]
        segments = sorted(diarizer.process(window).sort_by_start_time(), key=lambda s: s.start)
        order, turns, audio_of = [], {}, {}
        for seg in segments:
            label = seg.speaker
            if label not in turns:
                order.append(label)
                turns[label] = []
                audio_of[label] = []
            turns[label].append([seg.start + position, seg.end + position])
            a, b = int(seg.start * rate), int(seg.end * rate)
            if b - a >= int(MIN_SEGMENT_S * rate):
                audio_of[label].append(window[a:b])
        for label in order:
            if not audio_of[label]:
                continue
            joined = np.concatenate(audio_of[label])
            if len(joined) < int(MIN_SPEAKER_S * rate):
                continue
            stream = extractor.create_stream()
            stream.accept_waveform(rate, joined)
            stream.input_finished()
            if not extractor.is_ready(stream):
                continue
            centroid = unit(np.asarray(extractor.compute(stream), dtype=np.float64))
            records.append({"centroid": [float(x) for x in centroid], "turns": turns[label], "first": turns[label][0][0]})
        del window, segments, turns, audio_of
        say("PROG %d %d" % (c + 1, n_chunks))

    part = out + ".tmp"
    with open(part, "w") as f:
        json.dump(records, f)
    os.replace(part, out)


# ---- orchestrator ----------------------------------------------------------------------------


def kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def run_watched(argv):
    """Runs one worker in a session of its own; a stall or the hard cap kills its whole group."""
    proc = subprocess.Popen(
        argv,
        env=dict(os.environ, CORVANE_DIARIZE_ORCHESTRATOR=str(os.getpid())),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        stdin=subprocess.DEVNULL,
        text=True,
        bufsize=1,
        errors="replace",
        start_new_session=True,
    )
    start = time.monotonic()
    last = [start]

    def read():
        for line in proc.stdout:
            line = line.rstrip("\r\n")
            if line.strip():
                say(line)
            if line.startswith("PROG"):
                last[0] = time.monotonic()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    while True:
        try:
            proc.wait(timeout=WATCH_EVERY_S)
            break
        except subprocess.TimeoutExpired:
            pass
        now = time.monotonic()
        if now - last[0] > STALL_TIMEOUT_S:
            say("WORKER_STALL kill (no progress %ds)" % STALL_TIMEOUT_S)
            kill_group(proc)
            break
        if now - start > WORKER_TIMEOUT_S:
            say("WORKER_TIMEOUT kill (hard cap)")
            kill_group(proc)
            break
    proc.wait()
    reader.join(2)


def stitch(records):
    import numpy as np

    if not records:
        return [], 0
    records = sorted(records, key=lambda r: r["first"])
    centroids = np.array([r["centroid"] for r in records], dtype=np.float64)
    sim = centroids @ centroids.T
    np.fill_diagonal(sim, -1.0)

    clusters = [[i] for i in range(len(records))]
    while len(clusters) > 1:
        best, pair = None, None
        for a in range(len(clusters)):
            for b in range(a + 1, len(clusters)):
                mean = float(sim[np.ix_(clusters[a], clusters[b])].mean())
                if best is None or mean > best:
                    best, pair = mean, (a, b)
        if best < GLOBAL_STITCH_GATE:
            break
        a, b = pair
        clusters[a].extend(clusters[b])
        del clusters[b]

    speech = [sum(t[1] - t[0] for i in members for t in records[i]["turns"]) for members in clusters]
    centre = [unit(centroids[members].sum(axis=0)) for members in clusters]
    majors = [k for k in range(len(clusters)) if speech[k] >= MAJOR_SPEECH_S]
    assigned = list(range(len(clusters)))
    if majors:
        for k in range(len(clusters)):
            if k in majors:
                continue
            best_major, best_dot = majors[0], None
            for m in majors:
                dot = float(np.dot(centre[k], centre[m]))
                if best_dot is None or dot > best_dot:
                    best_major, best_dot = m, dot
            assigned[k] = best_major
    cluster_of = {}
    for k, members in enumerate(clusters):
        for i in members:
            cluster_of[i] = assigned[k]

    number = {}
    for i in range(len(records)):
        if cluster_of[i] not in number:
            number[cluster_of[i]] = len(number)

    turns = []
    for i, record in enumerate(records):
        for start, end in record["turns"]:
            turns.append({"start": float(start), "end": float(end), "speaker": number[cluster_of[i]]})
    turns.sort(key=lambda t: t["start"])

    kept = []
    for turn in turns:
        if kept and kept[-1]["speaker"] == turn["speaker"] and turn["start"] <= kept[-1]["end"] + MERGE_GAP_S:
            kept[-1]["end"] = max(kept[-1]["end"], turn["end"])
        else:
            kept.append(dict(turn))
    return kept, len(number)


def write_json(path, value):
    part = path + ".tmp"
    with open(part, "w") as f:
        json.dump(value, f)
    os.replace(part, path)


def run_orchestrator(argv):
    audio, models, out, num_speakers, threshold = argv
    int(num_speakers)
    float(threshold)
    ensure_models(models)
    n = window_count(wav_duration(audio))
    script = os.path.abspath(__file__)
    tmp = os.environ.get("TMPDIR") or "/tmp"
    records = []
    for lo in range(0, n, BATCH_CHUNKS):
        hi = min(lo + BATCH_CHUNKS, n)
        part = os.path.join(tmp, "diar_ls_%d_%d_%d.json" % (os.getpid(), lo, hi))
        run_watched([sys.executable, script, "--worker", audio, models, threshold, num_speakers,
                     str(lo), str(hi), str(n), part])
        if os.path.exists(part):
            try:
                with open(part) as f:
                    loaded = json.load(f)
                if isinstance(loaded, list):
                    records.extend(loaded)
            except (OSError, ValueError):
                pass
            try:
                os.remove(part)
            except OSError:
                pass
    turns, speakers = stitch(records)
    write_json(out, turns)
    if speakers:
        say("SPEAKERS %d" % speakers)
    say("DONE")


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--worker":
        if len(sys.argv) != 10:
            raise SystemExit("usage: diarize.py --worker <audio> <models> <threshold> <num_speakers> <lo> <hi> <n_chunks> <out>")
        run_worker(sys.argv[2:])
        return
    if len(sys.argv) != 6:
        raise SystemExit("usage: diarize.py <audio.wav> <models_dir> <out.json> <num_speakers> <threshold>")
    run_orchestrator(sys.argv[1:])


if __name__ == "__main__":
    main()
