#!/usr/bin/env python3
"""A stand-in for the pyannoteAI API and the managed diarization service.

    fake_pyannote_server.py DIR      prints the port it listens on (127.0.0.1), then serves

Routes, as the clients speak them (the API lives under any prefix, tests use "{origin}/api/v1"):

  POST {api}/media/input     JSON {"url": media key}, bearer -> {"url": presigned upload address}
  PUT  /upload/{n}           the audio bytes, no bearer expected  -> 200
  POST {api}/diarize         JSON {"model", "url"}, bearer -> {"jobId": ...}
  GET  {api}/jobs/{id}       bearer -> the job: {"status", "output": {"diarization": [...]}}
  POST /v1/diarize           multipart model + file (+ num_speakers) -> the finished job

What each step answers comes from DIR/plan.json, read on every request, so a test can change it
while the server runs:

  {"media_input": ANSWER, "upload": ANSWER, "diarize": ANSWER, "poll": [ANSWER, ...],
   "managed": ANSWER}

  ANSWER = {"status": 200, "json": VALUE}      the value as JSON (status defaults to 200); the
                                               text "{origin}" in any string is this server's
         | {"status": 200, "body": TEXT}       the text as it is (HTML, garbage)
         + "delay": SECONDS                    wait that long before answering

The n-th poll gets the n-th answer of "poll", the last one over and over after that. A step the
plan leaves out gets a good answer (see defaults()).

Every request is appended to DIR/requests.jsonl as one JSON line before it is answered:
{"t" (monotonic seconds), "step", "method", "path", "headers" (names lower-cased), "json" (a JSON
body), "size" and "b64" (of the raw body), "parts" ([{"name", "filename", "content_type",
"size", "b64", "text" (when UTF-8)}])}.
"""
import base64
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from multipart_form import multipart

DIR = None
LOCK = threading.Lock()
COUNTS = {"poll": 0, "upload": 0}

TURNS = [
    {"start": 2.5, "end": 4.0, "speaker": "SPEAKER_01"},
    {"start": 0.0, "end": 2.5, "speaker": "SPEAKER_00"},
    {"start": 4.0, "end": 6.0, "speaker": "SPEAKER_00"},
]


def defaults():
    return {
        "media_input": {"json": {"url": "{origin}/upload/1"}},
        "upload": {"status": 200, "body": ""},
        "diarize": {"json": {"jobId": "job-42"}},
        "poll": [{"json": {"jobId": "job-42", "status": "succeeded", "output": {"diarization": TURNS}}}],
        "managed": {"json": {"jobId": "managed-1", "status": "succeeded", "output": {"diarization": TURNS}}},
    }


def plan():
    try:
        with open(os.path.join(DIR, "plan.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def log(record):
    with LOCK:
        with open(os.path.join(DIR, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")


def with_origin(value, origin):
    if isinstance(value, str):
        return value.replace("{origin}", origin)
    if isinstance(value, list):
        return [with_origin(v, origin) for v in value]
    if isinstance(value, dict):
        return {k: with_origin(v, origin) for k, v in value.items()}
    return value


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def step(self):
        path = self.path.split("?")[0]
        if self.command == "POST" and path == "/v1/diarize":
            return "managed"
        if self.command == "PUT" and path.startswith("/upload/"):
            return "upload"
        if self.command == "POST" and path.endswith("/media/input"):
            return "media_input"
        if self.command == "POST" and path.endswith("/diarize"):
            return "diarize"
        if self.command == "GET" and "/jobs/" in path:
            return "poll"
        return None

    def handle_request(self):
        body = self.read_body()
        step = self.step()
        content_type = self.headers.get("Content-Type", "")
        record = {"t": time.monotonic(), "step": step, "method": self.command, "path": self.path,
                  "headers": {k.lower(): v for k, v in self.headers.items()},
                  "size": len(body), "b64": base64.b64encode(body).decode()}
        if content_type.startswith("application/json"):
            try:
                record["json"] = json.loads(body.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                record["json_error"] = True
        if content_type.startswith("multipart/"):
            record["parts"] = multipart(content_type, body)
        log(record)

        current = plan()
        if step is None:
            return self.answer({"status": 404, "body": "no such route"})
        if step == "poll":
            with LOCK:
                index = COUNTS["poll"]
                COUNTS["poll"] += 1
            answers = current.get("poll") or defaults()["poll"]
            answer = dict(answers[min(index, len(answers) - 1)])
        else:
            answer = dict(current.get(step) or defaults()[step])
        if "json" in answer:
            answer["json"] = with_origin(answer["json"], "http://" + self.headers.get("Host", ""))
        self.answer(answer)

    def answer(self, answer):
        if answer.get("delay"):
            time.sleep(answer["delay"])
        if "json" in answer:
            data, kind = json.dumps(answer["json"], ensure_ascii=False).encode(), "application/json"
        else:
            data, kind = answer.get("body", "").encode(), "text/html"
        try:
            self.send_response(answer.get("status", 200))
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_GET = handle_request
    do_POST = handle_request
    do_PUT = handle_request


def main():
    global DIR
    DIR = sys.argv[1]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
