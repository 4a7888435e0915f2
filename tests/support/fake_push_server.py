#!/usr/bin/env python3
"""A stand-in for Google's OAuth2 token endpoint and the FCM HTTP v1 send endpoint.

    fake_push_server.py DIR PUBLIC_KEY_PEM PROJECT   prints its port (127.0.0.1), then serves

  POST /token                               form "grant_type" then "assertion" (RFC 7523); the
                                            assertion is verified with PUBLIC_KEY_PEM (RS256, aud =
                                            this server's /token) -> {"access_token": "tok-N",
                                            "expires_in": 3599, "token_type": "Bearer"}
  POST /v1/projects/PROJECT/messages:send   needs "Authorization: Bearer tok-N"; a message whose
                                            "token" is "bad" gets 400 with a JSON error

DIR/mode, read on every token request: "400" answers 400 {"error": "invalid_grant", ...};
"502" answers an HTML 502 page. Every request is appended to DIR/requests.jsonl before it is
answered: {"method", "path", "headers", "body", "form" (token requests), "claims" (a verified
assertion's claims), "verified" (bool), "error" (why not)}.
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl

import jwt

DIR, KEY, PROJECT = sys.argv[1], open(sys.argv[2]).read(), sys.argv[3]
LOCK = threading.Lock()
ISSUED = []


def log(record):
    with LOCK:
        with open(os.path.join(DIR, "requests.jsonl"), "a") as f:
            f.write(json.dumps(record) + "\n")


def mode():
    try:
        return open(os.path.join(DIR, "mode")).read().strip()
    except OSError:
        return ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, kind="application/json"):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        record = {"method": "POST", "path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                  "body": body}
        if self.path == "/token":
            self.token(record, body)
        elif self.path == "/v1/projects/%s/messages:send" % PROJECT:
            self.send(record, body)
        else:
            log(record)
            self.answer(404, {"error": "no route"})

    def token(self, record, body):
        form = parse_qsl(body, keep_blank_values=True)
        record["form"] = [name for name, _ in form]
        record["verified"] = False
        fields = dict(form)
        audience = "http://127.0.0.1:%d/token" % self.server.server_address[1]
        try:
            if [name for name, _ in form] != ["grant_type", "assertion"]:
                raise ValueError("form fields out of order")
            if fields["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer":
                raise ValueError("wrong grant type")
            header = jwt.get_unverified_header(fields["assertion"])
            if header.get("alg") != "RS256":
                raise ValueError("not RS256")
            claims = jwt.decode(fields["assertion"], KEY, algorithms=["RS256"], audience=audience)
            record["claims"] = claims
            record["claim_order"] = list(json.loads(
                jwt.utils.base64url_decode(fields["assertion"].split(".")[1].encode())).keys())
            record["verified"] = True
        except Exception as error:  # any failure is the client's
            record["error"] = str(error)
        log(record)
        if mode() == "502":
            return self.answer(502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html")
        if not record["verified"] or mode() == "400":
            return self.answer(400, {"error": "invalid_grant", "error_description": record.get("error", "told to")})
        with LOCK:
            ISSUED.append("tok-%d" % (len(ISSUED) + 1))
            token = ISSUED[-1]
        self.answer(200, {"access_token": token, "expires_in": 3599, "token_type": "Bearer"})

    def send(self, record, body):
        log(record)
        auth = self.headers.get("Authorization", "")
        with LOCK:
            known = auth.startswith("Bearer ") and auth[7:] in ISSUED
        if not known:
            return self.answer(401, {"error": {"code": 401, "status": "UNAUTHENTICATED"}})
        message = json.loads(body).get("message", {})
        if message.get("token") == "bad":
            return self.answer(400, {"error": {"code": 400, "message": "The registration token is not a valid FCM registration token",
                                               "status": "INVALID_ARGUMENT"}})
        self.answer(200, {"name": "projects/%s/messages/1" % PROJECT})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
