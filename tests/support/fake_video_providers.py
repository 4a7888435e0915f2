#!/usr/bin/env python3
"""A loopback stand-in for the six video generation services, their file storage and their clip
hosts, for tests of features/videogen.

    fake_video_providers.py LOG_FILE SCRIPT_FILE [--tls CERT KEY]   prints its port, then serves

Each service lives under a prefix of its own, so one server plays them all; point the base URLs
at it: /falq (fal's queue), /falrest (fal's storage), /runway, /minimax, /luma, /kling, /gemini,
and /media for the clips (also fal's media host: "127.0.0.1:PORT/media").

Every request is appended to LOG_FILE as one JSON line {"method", "path", "headers", "body"}
before it is answered.

SCRIPT_FILE (JSON, read again on every request; missing means {}) changes the answers:
  "statuses": {provider: [answer, …]}   the status answers of a task in turn (the last repeats);
                                        "{base}" in any string becomes this server's origin
  "submit": {provider: {"status": N, "body": value}}   the submit's answer instead of the task
  "result": value                       fal's result answer
  "clip": {"status": N, "body": text}  what /media/… answers
  "clip_file": path                     /media/… answers with this file's bytes, read piece by
                                        piece (for clips too large to hold)
  "initiate": value                     fal's storage initiate answer
  "delay_ms": N                         every status answer waits this long first
  "redirects": {path: address}          /media/… paths answered with a 302 to that address
  "kling_key": "ACCESS:SECRET"          every Kling request's bearer token is checked with Python's
                                        jwt module (HS256, the secret, iss = the access key, exp
                                        and nbf); the log line gets "jwt": {"ok", "claims" or
                                        "error"}, and a token that fails is answered 401
Providers are "fal", "runway", "minimax", "luma", "kling", "veo".

fal's video matting ("/falq/fal-ai/birefnet/v2/video") is done for real: the clip uploaded to
/upload/… (kept in a "files" folder beside LOG_FILE) whose address the submit names as
`video_url` is keyed with ffmpeg's chromakey on pure green (0x00ff00), and the matte is encoded
as fal delivers it: VP9 with alpha in WebM, or ProRes 4444 in MOV for "PRORES4444 (.mov)". Its
result (unless "result" is scripted) points at /media/matte-{task}.{webm|mov}. A clip that cannot
be keyed is refused with 422 and fal's "detail" list. Upload bodies over 64 KiB are logged as
"<{n} bytes>".
"""
import json
import os
import re
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOCK = threading.Lock()
LOG_PATH = None
SCRIPT_PATH = None
BASE = None
POLLS = {}  # (provider, task id) -> status requests so far
MATTES = {}  # fal task id -> path of its matte
COUNTER = [0]

DEFAULT_STATUSES = {
    "fal": [{"status": "IN_QUEUE", "queue_position": 2}, {"status": "IN_PROGRESS"}, {"status": "COMPLETED"}],
    "runway": [{"status": "PENDING"}, {"status": "SUCCEEDED", "output": ["{base}/media/runway.mp4"]}],
    "minimax": [{"status": "Preparing"}, {"status": "Success", "file_id": "file-1"}],
    "luma": [{"state": "dreaming"}, {"state": "completed", "assets": {"video": "{base}/media/luma.mp4"}}],
    "kling": [{"data": {"task_status": "submitted"}},
              {"data": {"task_status": "succeed", "task_result": {"videos": [{"url": "{base}/media/kling.mp4"}]}}}],
    "veo": [{"done": False},
            {"done": True, "response": {"generateVideoResponse": {"generatedSamples": [{"video": {"uri": "{base}/media/veo.mp4"}}]}}}],
}


def script():
    try:
        with open(SCRIPT_PATH, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def fill(value):
    if isinstance(value, str):
        return value.replace("{base}", BASE)
    if isinstance(value, list):
        return [fill(v) for v in value]
    if isinstance(value, dict):
        return {k: fill(v) for k, v in value.items()}
    return value


def next_id(prefix):
    with LOCK:
        COUNTER[0] += 1
        return f"{prefix}-{COUNTER[0]}"


def files_dir():
    folder = os.path.join(os.path.dirname(os.path.abspath(LOG_PATH)), "files")
    os.makedirs(folder, exist_ok=True)
    return folder


def make_matte(video_url, output_type, task):
    """The matte of an uploaded clip: (path, None), or (None, the reason it could not be made)."""
    name = os.path.splitext(os.path.basename(urlsplit(video_url or "").path))[0]
    if not re.fullmatch(r"[A-Za-z0-9_-]+", name or ""):
        return None, "video_url names no uploaded file"
    source = os.path.join(files_dir(), name)
    if not os.path.exists(source):
        return None, "video_url names no uploaded file"
    key = "chromakey=0x00ff00:0.12:0.0"
    if output_type == "PRORES4444 (.mov)":
        target = os.path.join(files_dir(), f"matte-{task}.mov")
        codec = ["-vf", key + ",format=yuva444p10le", "-c:v", "prores_ks", "-profile:v", "4444"]
    else:
        target = os.path.join(files_dir(), f"matte-{task}.webm")
        codec = ["-vf", key + ",format=yuva420p", "-c:v", "libvpx-vp9", "-b:v", "2M", "-deadline", "realtime",
                 "-cpu-used", "8", "-auto-alt-ref", "0"]
    run = subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", source, "-an", *codec, target],
                         capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        return None, run.stderr.strip()[-300:] or "ffmpeg failed"
    return target, None


def check_kling_token(authorization, kling_key):
    """Kling's own check of a request token, done with Python's jwt module."""
    try:
        import jwt  # Debian's python3-jwt
    except ImportError:
        return {"ok": False, "error": "python3-jwt is not installed"}
    access, _, secret = kling_key.partition(":")
    if not authorization.startswith("Bearer "):
        return {"ok": False, "error": "no bearer token"}
    token = authorization[len("Bearer "):]
    try:
        claims = jwt.decode(token, secret, algorithms=["HS256"], issuer=access,
                            options={"require": ["iss", "exp", "nbf"]})
        header = jwt.get_unverified_header(token)
    except jwt.PyJWTError as error:
        return {"ok": False, "error": f"{type(error).__name__}: {error}"}
    return {"ok": True, "claims": claims, "header": header}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else (json.dumps(body) if not isinstance(body, str) else body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_file(self, path, content_type="video/mp4"):
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as f:
            while True:
                piece = f.read(1 << 20)
                if not piece:
                    break
                self.wfile.write(piece)

    def status_of(self, provider, task):
        s = script()
        if s.get("delay_ms"):
            time.sleep(s["delay_ms"] / 1000)
        items = s.get("statuses", {}).get(provider, DEFAULT_STATUSES[provider])
        with LOCK:
            n = POLLS.get((provider, task), 0)
            POLLS[(provider, task)] = n + 1
        return fill(items[min(n, len(items) - 1)])

    def submitted(self, provider, default):
        override = script().get("submit", {}).get(provider)
        if override is not None:
            return self.answer(override.get("status", 200), fill(override.get("body", {})))
        return self.answer(200, default)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        url = urlsplit(self.path)
        path, query = url.path, parse_qs(url.query)
        m = self.command
        parts = path.strip("/").split("/")
        head = parts[0] if parts else ""
        s = script()
        logged = raw.decode("utf-8", "replace") if len(raw) <= 65536 else f"<{len(raw)} bytes>"
        record = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                  "body": logged, "time": time.time()}
        if head == "kling" and s.get("kling_key"):
            record["jwt"] = check_kling_token(self.headers.get("Authorization", ""), s["kling_key"])
        with LOCK:
            with open(LOG_PATH, "a", encoding="utf-8") as f:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")
        if "jwt" in record and not record["jwt"]["ok"]:
            return self.answer(401, {"code": 1004, "message": record["jwt"]["error"]})

        if head == "media" and len(parts) == 2 and parts[1].startswith("matte-"):
            task = os.path.splitext(parts[1])[0][len("matte-"):]
            with LOCK:
                matte = MATTES.get(task)
            if matte and os.path.basename(matte) == parts[1]:
                return self.send_file(matte, "video/quicktime" if matte.endswith(".mov") else "video/webm")
            return self.answer(404, {"error": "no such matte"})
        if head == "media":
            target = s.get("redirects", {}).get(path)
            if target:
                self.send_response(302)
                self.send_header("Location", fill(target))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if s.get("clip_file"):
                return self.send_file(s["clip_file"])
            clip = s.get("clip", {})
            return self.answer(clip.get("status", 200), clip.get("body", "CLIP:" + path).encode(), "video/mp4")
        if head == "upload":
            if len(parts) == 2 and re.fullmatch(r"[A-Za-z0-9_-]+", parts[1]):
                with open(os.path.join(files_dir(), parts[1]), "wb") as f:
                    f.write(raw)
            return self.answer(200, {})
        if head == "falrest":
            n = next_id("file")
            default = {"upload_url": f"{BASE}/upload/{n}", "file_url": f"{BASE}/media/{n}.png"}
            return self.answer(200, fill(s.get("initiate", default)))
        if head == "falq":
            if len(parts) >= 3 and parts[1] == "requests":
                task = parts[2]
                if len(parts) == 4 and parts[3] == "status":
                    return self.answer(200, self.status_of("fal", task))
                if len(parts) == 4 and parts[3] == "cancel":
                    return self.answer(202, {"status": "CANCELLATION_REQUESTED"})
                if "result" not in s:
                    with LOCK:
                        matte = MATTES.get(task)
                    if matte:
                        return self.answer(200, {"video": {"url": f"{BASE}/media/{os.path.basename(matte)}",
                                                           "content_type": "video/webm"}})
                return self.answer(200, fill(s.get("result", {"video": {"url": "{base}/media/fal.mp4"}})))
            task = next_id("fal")
            if path == "/falq/fal-ai/birefnet/v2/video" and "submit" not in s:
                try:
                    body = json.loads(raw or b"{}")
                except ValueError:
                    body = {}
                matte, error = make_matte(body.get("video_url"), body.get("video_output_type"), task)
                if error:
                    return self.answer(422, {"detail": [{"loc": ["body", "video_url"], "msg": error}]})
                with LOCK:
                    MATTES[task] = matte
            return self.submitted("fal", {"request_id": task, "status_url": f"{BASE}/falq/requests/{task}/status",
                                          "response_url": f"{BASE}/falq/requests/{task}",
                                          "cancel_url": f"{BASE}/falq/requests/{task}/cancel"})
        if head == "runway":
            if m == "POST":
                return self.submitted("runway", {"id": next_id("rw")})
            if m == "DELETE":
                return self.answer(204, b"")
            return self.answer(200, self.status_of("runway", parts[-1]))
        if head == "minimax":
            if m == "POST":
                return self.submitted("minimax", {"task_id": next_id("mm")})
            if path.endswith("/files/retrieve"):
                return self.answer(200, fill(s.get("retrieve", {"file": {"download_url": "{base}/media/minimax.mp4"}})))
            return self.answer(200, self.status_of("minimax", query.get("task_id", [""])[0]))
        if head == "luma":
            if m == "POST":
                return self.submitted("luma", {"id": next_id("lu")})
            if m == "DELETE":
                return self.answer(204, b"")
            return self.answer(200, self.status_of("luma", parts[-1]))
        if head == "kling":
            if m == "POST":
                return self.submitted("kling", {"code": 0, "data": {"task_id": next_id("kl")}})
            return self.answer(200, self.status_of("kling", parts[-1]))
        if head == "gemini":
            if m == "POST":
                return self.submitted("veo", {"name": "models/veo/operations/" + next_id("op")})
            return self.answer(200, self.status_of("veo", parts[-1]))
        return self.answer(404, {"error": "no such route"})

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            super().handle_error(request, client_address)


def main():
    global LOG_PATH, SCRIPT_PATH, BASE
    LOG_PATH, SCRIPT_PATH = sys.argv[1], sys.argv[2]
    open(LOG_PATH, "a").close()
    server = Server(("127.0.0.1", 0), Handler)
    scheme = "http"
    if len(sys.argv) == 6 and sys.argv[3] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[4], sys.argv[5])
        server.socket = context.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    BASE = f"{scheme}://127.0.0.1:{server.server_address[1]}"
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
