#!/usr/bin/env python3
"""A stand-in for the product's relay service, which keeps sealed blobs per workspace and kind.

    fake_relay_server.py DIR TOKEN      prints the port it listens on (127.0.0.1), then serves

Routes, as the client speaks them (every one needs "Authorization: Bearer TOKEN", else 401
{"detail": "bad credential"}):

  GET  /v1/ws                                   {"workspaces": [{"ws", "last_at", "bytes", "versions"}]}
  GET  /v1/ws/{ws}/backup                       {"versions": [{"ver", "ts", "bytes"}]}, 404 when none
  GET  /v1/ws/{ws}/{kind}/{ver|latest}          the stored blob, 404 when none
  PUT  /v1/ws/{ws}/{kind}                       stores the body -> {"version": n, "dropped": 0}
  PUT  /v1/ws/{ws}/{kind}/chunk/{upload}/{i}    keeps one chunk -> {"ok": true}
  POST /v1/ws/{ws}/{kind}/commit/{upload}?parts=N
                                                joins chunks 0..N-1 and stores them like a PUT

Blobs live in DIR/store/{ws}/{kind}/{n}.bin, so a test can read exactly what went up and can
put a crafted blob there itself, written under another name and renamed into place (versions
count from 1; "latest" is the highest).

DIR/force.json, read on every request, forces answers: a list of rules
  {"method": "PUT" (optional), "path": REGEX (full match of the path without its query),
   "status": N, "json": VALUE | "body": TEXT, "times": K (optional: only the first K matches)}

Every request is appended to DIR/requests.jsonl before it is answered: {"method", "path",
"query", "target" (the request line's target as sent), "headers" (names lower-cased), "length", "sha256", "b64" (the body, when at most
64 KiB)}.
"""
import base64
import hashlib
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs

DIR = None
TOKEN = None
LOCK = threading.Lock()
FORCE_USES = {}


def log(record):
    with LOCK:
        with open(os.path.join(DIR, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


def store_dir(ws, kind):
    return os.path.join(DIR, "store", ws, kind)


def versions_of(ws, kind):
    d = store_dir(ws, kind)
    if not os.path.isdir(d):
        return []
    out = []
    for name in os.listdir(d):
        if name.endswith(".bin") and name[:-4].isdigit():
            out.append(int(name[:-4]))
    return sorted(out)


def store(ws, kind, data_path):
    with LOCK:
        d = store_dir(ws, kind)
        os.makedirs(d, exist_ok=True)
        existing = versions_of(ws, kind)
        n = (existing[-1] if existing else 0) + 1
        os.replace(data_path, os.path.join(d, "%d.bin" % n))
    return n


def forced(method, path):
    try:
        with open(os.path.join(DIR, "force.json"), encoding="utf-8") as f:
            rules = json.load(f)
    except (OSError, ValueError):
        return None
    for index, rule in enumerate(rules):
        if rule.get("method") and rule["method"] != method:
            continue
        if not re.fullmatch(rule["path"], path):
            continue
        if "times" in rule:
            with LOCK:
                used = FORCE_USES.get(index, 0)
                if used >= rule["times"]:
                    continue
                FORCE_USES[index] = used + 1
        return rule
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def answer_file(self, path):
        # The size is the opened file's, and exactly that many bytes go out: a blob a test puts
        # in place meanwhile (renamed over this one) never spills into the next answer on the
        # connection.
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            left = size
            while left > 0:
                piece = f.read(min(left, 1 << 20))
                if not piece:
                    break
                left -= len(piece)
                self.wfile.write(piece)

    def read_body_to_file(self):
        """The body into a file of its own; answers (path, length, sha256, first 64 KiB)."""
        length = int(self.headers.get("Content-Length") or 0)
        os.makedirs(os.path.join(DIR, "incoming"), exist_ok=True)
        path = os.path.join(DIR, "incoming", "%d-%d.part" % (threading.get_ident(), time.monotonic_ns()))
        digest = hashlib.sha256()
        head = b""
        left = length
        with open(path, "wb") as f:
            while left > 0:
                piece = self.rfile.read(min(left, 1 << 20))
                if not piece:
                    break
                left -= len(piece)
                digest.update(piece)
                if len(head) <= 65536:
                    head += piece[: 65537 - len(head)]
                f.write(piece)
        return path, length - left, digest.hexdigest(), head

    def handle_any(self):
        parts = urlsplit(self.path)
        path, query = parts.path, parse_qs(parts.query)
        body_path, length, digest, head = self.read_body_to_file()
        record = {
            "method": self.command,
            "path": path,
            "query": parts.query,
            # As sent: the server library folds a leading "//" into "/" in self.path.
            "target": self.requestline.split(" ")[1] if " " in self.requestline else "",
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "length": length,
            "sha256": digest,
        }
        if length <= 65536:
            record["b64"] = base64.b64encode(head[:length]).decode()
        log(record)
        try:
            self.route(path, query, body_path)
        finally:
            if os.path.exists(body_path):
                os.unlink(body_path)

    def route(self, path, query, body_path):
        if self.headers.get("Authorization") != "Bearer " + TOKEN:
            return self.answer(401, {"detail": "bad credential"})
        rule = forced(self.command, path)
        if rule:
            if "json" in rule:
                return self.answer(rule.get("status", 200), rule["json"])
            return self.answer(rule.get("status", 200), rule.get("body", ""), "text/plain")
        seg = path.split("/")[1:]  # ["v1", "ws", ...]
        if seg[:2] != ["v1", "ws"]:
            return self.answer(404, {"detail": "no such route"})
        rest = seg[2:]
        m = self.command
        if m == "GET" and rest == []:
            out = []
            base = os.path.join(DIR, "store")
            for ws in sorted(os.listdir(base)) if os.path.isdir(base) else []:
                total, count, last = 0, 0, 0
                for kind in os.listdir(os.path.join(base, ws)):
                    for v in versions_of(ws, kind):
                        p = os.path.join(store_dir(ws, kind), "%d.bin" % v)
                        total += os.path.getsize(p)
                        last = max(last, int(os.path.getmtime(p)))
                        if kind == "backup":
                            count += 1
                out.append({"ws": ws, "last_at": last, "bytes": total, "versions": count})
            return self.answer(200, {"workspaces": out})
        if m == "GET" and len(rest) == 2 and rest[1] == "backup":
            vs = versions_of(rest[0], "backup")
            if not vs:
                return self.answer(404, {"detail": "no backups"})
            out = []
            for v in vs:
                p = os.path.join(store_dir(rest[0], "backup"), "%d.bin" % v)
                out.append({"ver": v, "ts": int(os.path.getmtime(p)), "bytes": os.path.getsize(p)})
            return self.answer(200, {"versions": out})
        if m == "GET" and len(rest) == 3:
            ws, kind, ver = rest
            vs = versions_of(ws, kind)
            pick = vs[-1] if (ver == "latest" and vs) else (int(ver) if ver.isdigit() and int(ver) in vs else None)
            if pick is None:
                return self.answer(404, {"detail": "no such version"})
            return self.answer_file(os.path.join(store_dir(ws, kind), "%d.bin" % pick))
        if m == "PUT" and len(rest) == 2:
            n = store(rest[0], rest[1], body_path)
            return self.answer(200, {"version": n, "dropped": 0})
        if m == "PUT" and len(rest) == 5 and rest[2] == "chunk":
            ws, kind, _, upload, index = rest
            d = os.path.join(DIR, "chunks", ws, kind, upload)
            os.makedirs(d, exist_ok=True)
            os.replace(body_path, os.path.join(d, index))
            return self.answer(200, {"ok": True})
        if m == "POST" and len(rest) == 4 and rest[2] == "commit":
            ws, kind, _, upload = rest
            parts = int(query.get("parts", ["0"])[0])
            d = os.path.join(DIR, "chunks", ws, kind, upload)
            joined = os.path.join(DIR, "incoming", "joined-%s" % upload)
            with open(joined, "wb") as out:
                for i in range(parts):
                    p = os.path.join(d, str(i))
                    if not os.path.exists(p):
                        return self.answer(400, {"detail": "missing part %d" % i})
                    with open(p, "rb") as f:
                        while True:
                            piece = f.read(1 << 20)
                            if not piece:
                                break
                            out.write(piece)
                    os.unlink(p)
            n = store(ws, kind, joined)
            return self.answer(200, {"version": n, "dropped": 0})
        return self.answer(404, {"detail": "no such route"})

    do_GET = do_PUT = do_POST = do_DELETE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def main():
    global DIR, TOKEN
    DIR, TOKEN = sys.argv[1], sys.argv[2]
    os.makedirs(DIR, exist_ok=True)
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
