#!/usr/bin/env python3
"""A stand-in for the ReturnZero speech-to-text API and the managed transcription service.

    fake_rtzr_server.py DIR      prints the port it listens on (127.0.0.1), then serves

Routes, as the client speaks them:

  POST {base}/authenticate         form fields client_id, client_secret -> {"access_token": ...}
  POST {base}/transcribe           multipart config + file, bearer token -> {"id": ...}
  GET  {base}/transcribe/{id}      bearer token -> the job: {"id", "status", "results": ...}
  POST {managed}/v1/transcribe     multipart config + file -> the finished job

The managed route is served at the root (its base is the origin), the direct route under any
prefix, since both end in "/v1/transcribe" (tests use "{origin}/direct/v1" as the API base).
What each step answers comes from DIR/plan.json, read on every request, so a test can change it
while the server runs:

  {"authenticate": ANSWER, "submit": ANSWER, "poll": [ANSWER, ...], "managed": ANSWER}

  ANSWER = {"status": 200, "json": VALUE}      the value as JSON (status defaults to 200)
         | {"status": 200, "body": TEXT}       the text as it is (HTML, garbage)
         + "delay": SECONDS                    wait that long before answering (a stall)

The n-th poll of a run gets the n-th answer of "poll", the last one over and over after that.
A step the plan leaves out gets a good answer (see DEFAULTS). With "utterances_from_audio": true
the finished job's utterances are made from the uploaded file instead: one per line of it, so a
test can see that the bytes it sent are the bytes transcribed.

Every request is appended to DIR/requests.jsonl as one JSON line before it is answered:
{"t" (monotonic seconds), "step", "method", "path", "headers" (name -> value, names lower-cased),
"form" (URL-encoded fields), "parts" ([{"name", "filename", "content_type", "size", "text"
(when UTF-8), "b64"}])}.
"""
import base64
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl

from multipart_form import multipart

DIR = None
LOCK = threading.Lock()
POLLS = 0

UTTERANCES = [
    {"start_at": 0, "duration": 1500, "msg": "안녕하세요", "spk": 0},
    {"start_at": 1500, "duration": 2250, "msg": "회의를 시작하겠습니다.", "spk": 1},
]
DEFAULTS = {
    "authenticate": {"json": {"access_token": "fake-token-7f3a", "expire_at": 1999999999}},
    "submit": {"json": {"id": "job-abc"}},
    "poll": [{"json": {"id": "job-abc", "status": "completed", "results": {"utterances": UTTERANCES}}}],
    "managed": {"json": {"id": "job-managed", "status": "completed", "results": {"utterances": UTTERANCES}}},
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


def utterances_of(parts):
    for part in parts:
        if part["name"] == "file":
            lines = base64.b64decode(part["b64"]).decode("utf-8", "replace").splitlines()
            return [{"start_at": 1000 * i, "duration": 900, "msg": line} for i, line in enumerate(lines)]
    return []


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
        if self.command == "POST" and path == "/v1/transcribe":
            return "managed"
        if self.command == "POST" and path.endswith("/authenticate"):
            return "authenticate"
        if self.command == "POST" and path.endswith("/transcribe"):
            return "submit"
        if self.command == "GET" and "/transcribe/" in path:
            return "poll"
        return None

    def handle_request(self):
        global POLLS
        body = self.read_body()
        step = self.step()
        content_type = self.headers.get("Content-Type", "")
        record = {"t": time.monotonic(), "step": step, "method": self.command, "path": self.path,
                  "headers": {k.lower(): v for k, v in self.headers.items()}}
        if content_type.startswith("application/x-www-form-urlencoded"):
            record["form"] = dict(parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
        parts = multipart(content_type, body) if content_type.startswith("multipart/") else []
        if parts:
            record["parts"] = parts
        log(record)

        current = plan()
        if step is None:
            return self.answer({"status": 404, "body": "no such route"})
        if step == "poll":
            with LOCK:
                index = POLLS
                POLLS += 1
            answers = current.get("poll") or DEFAULTS["poll"]
            answer = dict(answers[min(index, len(answers) - 1)])
        else:
            answer = dict(current.get(step) or DEFAULTS[step])
        if current.get("utterances_from_audio") and step in ("poll", "managed") and "json" in answer:
            upload = getattr(self.server, "last_upload", [])
            if step == "managed":
                upload = parts
            job = dict(answer["json"])
            job["results"] = {"utterances": utterances_of(upload)}
            answer["json"] = job
        if step == "submit":
            self.server.last_upload = parts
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


def main():
    global DIR
    DIR = sys.argv[1]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
