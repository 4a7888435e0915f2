#!/usr/bin/env python3
"""A loopback release service for the update tests.

    fake_release_server.py ROOT    prints its port (127.0.0.1), then serves

  GET /FILE        the file ROOT/FILE (a release description, a package), with Content-Length
  GET /cut/FILE    announces the whole length of ROOT/FILE, sends half of it and closes
  GET /held/FILE   sends half of ROOT/FILE, then the rest once ROOT/release exists (at most 300 s)
  GET /never/...   accepts the request and answers nothing for 300 s

Each request is appended to ROOT/requests.jsonl as one JSON line {"path"}.
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[1]
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOCK:
            with open(os.path.join(ROOT, "requests.jsonl"), "a") as log:
                log.write(json.dumps({"path": self.path}) + "\n")
        path = self.path.split("?", 1)[0]
        if path.startswith("/never/"):
            time.sleep(300)
            return
        cut = path.startswith("/cut/")
        held = path.startswith("/held/")
        name = path[len("/cut/"):] if cut else path[len("/held/"):] if held else path[1:]
        file = os.path.join(ROOT, name)
        if "/" in name or name.startswith(".") or not os.path.isfile(file):
            body = b"not found"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with open(file, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/json" if name.endswith(".json") else "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if cut:
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if held:
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            deadline = time.monotonic() + 300
            while not os.path.exists(os.path.join(ROOT, "release")) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.wfile.write(data[len(data) // 2:])
            return
        self.wfile.write(data)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
