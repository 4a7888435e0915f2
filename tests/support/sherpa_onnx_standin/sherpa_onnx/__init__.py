"""A stand-in for the sherpa_onnx classes the diarization script uses, on numpy alone.

It is a real if crude diarizer: speech is found by frame energy, each speech region is cut into
pieces of 1.5 s, every piece gets an embedding from its median pitch, and the pieces are joined
by average-link cosine clustering. The embedding is a point on the unit circle at an angle that
grows with the logarithm of the pitch, so a low and a high voice land far apart (cosine about
-0.8 for 104 Hz against 180 Hz) while one voice stays close to itself.

The model files must exist (the script downloads them on the first run); their contents are not
read. For tests of the script's watchdog, SHERPA_STANDIN_HANG makes process() never finish:
"silent" waits without a word, "chatty" prints a progress-like line every half second; either
first starts a child process that waits too and writes its pid, then the worker's own, to
SHERPA_STANDIN_PIDFILE (one a line), so a test can see that the worker and its group were ended. With SHERPA_STANDIN_CONFIG_LOG set, every
diarizer built appends its clustering settings there as a JSON line.
"""

import math
import os
import time

import numpy as np

SAMPLE_RATE = 16000
PIECE_S = 1.5
FRAME = 400  # 25 ms
HOP = 160  # 10 ms


def _require(path, what):
    if not path or not os.path.isfile(path):
        raise RuntimeError("%s model not found: %s" % (what, path))


class OfflineSpeakerSegmentationPyannoteModelConfig:
    def __init__(self, model=""):
        self.model = model


class OfflineSpeakerSegmentationModelConfig:
    def __init__(self, pyannote=None, num_threads=1, debug=False, provider="cpu"):
        self.pyannote = pyannote or OfflineSpeakerSegmentationPyannoteModelConfig()
        self.num_threads = num_threads
        self.debug = debug
        self.provider = provider


class SpeakerEmbeddingExtractorConfig:
    def __init__(self, model="", num_threads=1, debug=False, provider="cpu"):
        self.model = model
        self.num_threads = num_threads
        self.debug = debug
        self.provider = provider

    def validate(self):
        return bool(self.model) and os.path.isfile(self.model)


class FastClusteringConfig:
    def __init__(self, num_clusters=-1, threshold=0.5):
        self.num_clusters = num_clusters
        self.threshold = threshold


class OfflineSpeakerDiarizationConfig:
    def __init__(self, segmentation=None, embedding=None, clustering=None, min_duration_on=0.3,
                 min_duration_off=0.5):
        self.segmentation = segmentation or OfflineSpeakerSegmentationModelConfig()
        self.embedding = embedding or SpeakerEmbeddingExtractorConfig()
        self.clustering = clustering or FastClusteringConfig()
        self.min_duration_on = min_duration_on
        self.min_duration_off = min_duration_off

    def validate(self):
        return os.path.isfile(self.segmentation.pyannote.model) and self.embedding.validate()


def _frame_rms(samples):
    if len(samples) < FRAME:
        return np.zeros(0)
    count = 1 + (len(samples) - FRAME) // HOP
    index = np.arange(FRAME)[None, :] + HOP * np.arange(count)[:, None]
    frames = samples[index]
    return np.sqrt((frames.astype(np.float64) ** 2).mean(axis=1))


def median_pitch(samples, rate=SAMPLE_RATE):
    """Median pitch in Hz of the voiced 40 ms frames, or None."""
    size = int(0.04 * rate)
    if len(samples) < size:
        return None
    count = len(samples) // size
    frames = samples[: count * size].reshape(count, size).astype(np.float64)
    rms = np.sqrt((frames ** 2).mean(axis=1))
    keep = rms > max(1e-4, 0.3 * float(rms.max()))
    frames = frames[keep]
    if len(frames) == 0:
        return None
    frames = frames - frames.mean(axis=1, keepdims=True)
    spectrum = np.fft.rfft(frames, n=2048, axis=1)
    corr = np.fft.irfft(np.abs(spectrum) ** 2, axis=1)[:, :size]
    lo, hi = int(rate / 400), int(rate / 60)
    lags = lo + np.argmax(corr[:, lo:hi], axis=1)
    strength = corr[np.arange(len(lags)), lags] / np.maximum(corr[:, 0], 1e-12)
    voiced = strength > 0.3
    if not voiced.any():
        return None
    return float(np.median(rate / lags[voiced]))


def pitch_embedding(samples, rate=SAMPLE_RATE):
    pitch = median_pitch(samples, rate)
    if pitch is None:
        return None
    angle = math.pi * math.log2(pitch / 140.0)
    return np.array([math.cos(angle), math.sin(angle)])


def _hang_if_asked():
    mode = os.environ.get("SHERPA_STANDIN_HANG")
    if mode not in ("silent", "chatty"):
        return
    import subprocess

    def die_with_worker():
        import ctypes
        import signal

        ctypes.CDLL(None).prctl(1, int(signal.SIGKILL), 0, 0, 0)

    # The waiting child goes with the worker, so a test that ends the worker leaves nothing.
    child = subprocess.Popen(["sleep", "1000"], preexec_fn=die_with_worker)
    pidfile = os.environ.get("SHERPA_STANDIN_PIDFILE")
    if pidfile:
        with open(pidfile + ".tmp", "w") as f:
            f.write("%d\n%d\n" % (child.pid, os.getpid()))
        os.replace(pidfile + ".tmp", pidfile)
    while True:
        if mode == "chatty":
            print("PROG 0 0", flush=True)
        time.sleep(0.5)


class _Segment:
    def __init__(self, start, end, speaker):
        self.start = start
        self.end = end
        self.speaker = speaker

    def __repr__(self):
        return "%.2f -- %.2f speaker_%02d" % (self.start, self.end, self.speaker)


class _Result:
    def __init__(self, segments):
        self._segments = segments

    @property
    def num_segments(self):
        return len(self._segments)

    @property
    def num_speakers(self):
        return len({s.speaker for s in self._segments})

    def sort_by_start_time(self):
        return sorted(self._segments, key=lambda s: s.start)

    def sort_by_speaker(self):
        return sorted(self._segments, key=lambda s: (s.speaker, s.start))


def _speech_regions(samples, rate, min_on, min_off):
    rms = _frame_rms(samples)
    if len(rms) == 0 or float(rms.max()) <= 1e-4:
        return []
    threshold = max(1e-4, 0.1 * float(np.percentile(rms, 95)))
    active = rms > threshold
    regions, start = [], None
    for i, on in enumerate(active):
        if on and start is None:
            start = i
        elif not on and start is not None:
            regions.append([start * HOP / rate, (i * HOP + FRAME) / rate])
            start = None
    if start is not None:
        regions.append([start * HOP / rate, len(samples) / rate])
    joined = []
    for region in regions:
        if joined and region[0] - joined[-1][1] < min_off:
            joined[-1][1] = region[1]
        else:
            joined.append(region)
    return [r for r in joined if r[1] - r[0] >= min_on]


def _pieces(regions):
    out = []
    for start, end in regions:
        count = max(1, int(round((end - start) / PIECE_S)))
        step = (end - start) / count
        for k in range(count):
            out.append((start + k * step, start + (k + 1) * step))
    return out


def _cluster(vectors, num_clusters, threshold):
    sim = vectors @ vectors.T
    clusters = [[i] for i in range(len(vectors))]
    stop_below = 1.0 - 2.0 * threshold
    while len(clusters) > 1:
        best, pair = None, None
        for a in range(len(clusters)):
            for b in range(a + 1, len(clusters)):
                mean = float(sim[np.ix_(clusters[a], clusters[b])].mean())
                if best is None or mean > best:
                    best, pair = mean, (a, b)
        if num_clusters > 0:
            if len(clusters) <= num_clusters:
                break
        elif best < stop_below:
            break
        a, b = pair
        clusters[a].extend(clusters[b])
        del clusters[b]
    label = {}
    for k, members in enumerate(sorted(clusters, key=min)):
        for i in members:
            label[i] = k
    return [label[i] for i in range(len(vectors))]


class OfflineSpeakerDiarization:
    def __init__(self, config):
        _require(config.segmentation.pyannote.model, "segmentation")
        _require(config.embedding.model, "embedding")
        self.config = config
        log = os.environ.get("SHERPA_STANDIN_CONFIG_LOG")
        if log:
            import json

            with open(log, "a") as f:
                f.write(json.dumps({"num_clusters": config.clustering.num_clusters,
                                    "threshold": config.clustering.threshold,
                                    "min_duration_on": config.min_duration_on,
                                    "min_duration_off": config.min_duration_off}) + "\n")

    @property
    def sample_rate(self):
        return SAMPLE_RATE

    def process(self, samples, callback=None):
        _hang_if_asked()
        samples = np.asarray(samples, dtype=np.float32)
        rate = SAMPLE_RATE
        regions = _speech_regions(samples, rate, self.config.min_duration_on, self.config.min_duration_off)
        pieces, vectors = [], []
        for start, end in _pieces(regions):
            vector = pitch_embedding(samples[int(start * rate): int(end * rate)], rate)
            if vector is not None:
                pieces.append((start, end))
                vectors.append(vector)
        if not pieces:
            return _Result([])
        labels = _cluster(np.array(vectors), self.config.clustering.num_clusters, self.config.clustering.threshold)
        segments = []
        for (start, end), label in zip(pieces, labels):
            if segments and segments[-1].speaker == label and start - segments[-1].end < 1e-6:
                segments[-1].end = end
            else:
                segments.append(_Segment(start, end, label))
        return _Result(segments)


class _Stream:
    def __init__(self):
        self.parts = []
        self.rate = SAMPLE_RATE
        self.finished = False

    def accept_waveform(self, sample_rate, waveform):
        self.rate = sample_rate
        self.parts.append(np.asarray(waveform, dtype=np.float32))

    def input_finished(self):
        self.finished = True


class SpeakerEmbeddingExtractor:
    def __init__(self, config):
        _require(config.model, "embedding")
        self.config = config

    @property
    def dim(self):
        return 2

    def create_stream(self):
        return _Stream()

    def is_ready(self, stream):
        if not stream.parts:
            return False
        return pitch_embedding(np.concatenate(stream.parts), stream.rate) is not None

    def compute(self, stream):
        vector = pitch_embedding(np.concatenate(stream.parts), stream.rate)
        return [float(x) for x in vector]
