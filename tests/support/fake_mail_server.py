#!/usr/bin/env python3
"""A stand-in for the maker's recovery-mail and feedback services.

    fake_mail_server.py DIR      prints the port it listens on (127.0.0.1), then serves

  POST /recovery/send     JSON {"email", "phrase", "token"} -> 200 {"ok": true}
  POST /feedback          JSON {"body", "email", "context"} -> 200 {"ok": true}

DIR/force.json, read on every request, forces answers: a list of rules {"path": REGEX (full
match), "status": N, "json": VALUE | "body": TEXT, "delay": SECONDS (optional)}.

Every request is appended to DIR/requests.jsonl before it is answered: {"method", "path",
"headers" (names lower-cased), "body" (the text as sent), "keys" (the JSON object's keys in the
order sent, when it is one)}.
"""
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR = None
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        record = {"method": self.command, "path": self.path,
                  "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        try:
            record["keys"] = list(json.loads(body, object_pairs_hook=lambda pairs: dict(pairs, __keys__=[k for k, _ in pairs])).get("__keys__", []))
        except (ValueError, AttributeError):
            pass
        with LOCK:
            with open(os.path.join(DIR, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")
        try:
            with open(os.path.join(DIR, "force.json"), encoding="utf-8") as f:
                rules = json.load(f)
        except (OSError, ValueError):
            rules = []
        for rule in rules:
            if re.fullmatch(rule["path"], self.path):
                if rule.get("delay"):
                    time.sleep(rule["delay"])
                if "json" in rule:
                    return self.answer(rule.get("status", 200), rule["json"])
                return self.answer(rule.get("status", 200), rule.get("body", ""), "text/plain")
        if self.command == "POST" and self.path in ("/recovery/send", "/feedback"):
            return self.answer(200, {"ok": True})
        return self.answer(404, {"detail": "no such route"})

    do_GET = do_PUT = do_POST = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def main():
    global DIR
    DIR = sys.argv[1]
    os.makedirs(DIR, exist_ok=True)
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
