#!/usr/bin/env python3
"""A stand-in for an OpenAI-compatible chat endpoint, for tests of the chat client.

    fake_openai_server.py LOG_FILE [HOST]   prints the port it listens on (HOST, else 127.0.0.1),
                                            then serves

It answers POST /v1/chat/completions (any path ending in /chat/completions) the way the public
wire format says: a JSON completion, or with "stream": true a text/event-stream of chunks
ending in "data: [DONE]". The request's "model" picks the behaviour:

  status-NNN      answers HTTP NNN with an error body (401, 403, 429, 500, 503, 404, ...)
  stall           sends nothing for 300 s (the client's time-out must end it)
  notjson         200 with an HTML body
  nochoices       200 with a JSON object that is no completion
  tools           a completion holding one tool call (plain), or the same call sent in
                  fragments over several chunks (streamed)
  slow            streamed: one delta every 0.1 s for 120 s
  stall-after     streamed: one delta, then nothing for 300 s
  pause-N         streamed: one delta, N seconds of silence, another delta, the normal end
  error-after     streamed: one delta, then a chunk that is not JSON
  lines           streamed: one delta holding a line break
  many            streamed: 300 deltas "<0>" to "<299>" as fast as the socket takes them
  json-stream     streamed request answered with a plain JSON completion
  vision          a completion that describes the image parts it was sent
  slow-echo       after 1 s, the plain answer below; its log record also holds "inflight", how
                  many requests (itself included) were being answered when it arrived
  anything else   plain: "fake answer: <last user text>"; streamed: STREAM_TEXT in pieces

Every request is appended to LOG_FILE as one JSON line {"path", "headers", "body"} (the body
parsed when it is JSON, else the raw text) before it is answered; a streamed answer whose
client went away adds {"closed": MODEL, "prompt": LAST_USER_TEXT}.
"""
import base64
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STREAM_TEXT = "Hello, streamed world! 안녕하세요, 스트림입니다."
LOG_LOCK = threading.Lock()
LOG_PATH = None
INFLIGHT = 0


def log(record):
    with LOG_LOCK:
        with open(LOG_PATH, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")


def last_user_text(messages):
    for message in reversed(messages or []):
        if message.get("role") != "user":
            continue
        content = message.get("content")
        if isinstance(content, str):
            return content
        if isinstance(content, list):
            return " ".join(p.get("text", "") for p in content if p.get("type") == "text")
    return ""


def completion(content, tool_calls=None, finish="stop"):
    message = {"role": "assistant", "content": content}
    if tool_calls:
        message["tool_calls"] = tool_calls
    return {"id": "chatcmpl-fake", "object": "chat.completion", "created": 1, "model": "fake",
            "choices": [{"index": 0, "message": message, "finish_reason": finish}],
            "usage": {"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18}}


TOOL_CALL = {"id": "call_1", "type": "function",
             "function": {"name": "corvane_ping", "arguments": "{\"note\": \"조각\"}"}}


def describe_images(messages):
    found = []
    for message in messages or []:
        content = message.get("content")
        if not isinstance(content, list):
            continue
        for part in content:
            if part.get("type") != "image_url":
                continue
            url = part.get("image_url", {}).get("url", "")
            head, _, data = url.partition(",")
            size = len(base64.b64decode(data)) if head.endswith(";base64") else -1
            media_type = head[5:].split(";")[0] if head.startswith("data:") else head
            found.append(f"{media_type} {size} bytes")
    return "# Scan\n\n" + ("\n".join(f"- {f}" for f in found) if found else "no image")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, status, value):
        body = json.dumps(value, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode("utf-8", "replace")
        try:
            body = json.loads(raw)
        except ValueError:
            body = raw
        # The client's port tells one connection from another (a client that keeps its
        # connection open sends its next request from the same port).
        record = {"path": self.path, "headers": {k: v for k, v in self.headers.items()}, "body": body,
                  "peer_port": self.client_address[1]}
        if isinstance(body, dict) and body.get("model") == "slow-echo":
            self.slow_echo(record, body.get("messages"))
            return
        log(record)
        if not self.path.endswith("/chat/completions") or not isinstance(body, dict):
            self.send_json(404, {"error": {"message": "not found"}})
            return
        model = str(body.get("model", ""))
        messages = body.get("messages")
        if model.startswith("status-"):
            self.send_json(int(model[7:]), {"error": {"message": "refused by the fake"}})
        elif model == "stall":
            time.sleep(300)
        elif model == "notjson":
            page = b"<html><body>not an API</body></html>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)
        elif model == "nochoices":
            self.send_json(200, {"object": "list", "data": []})
        elif body.get("stream") and model != "json-stream":
            self.stream(model, messages)
        elif model == "tools":
            self.send_json(200, completion(None, [TOOL_CALL], "tool_calls"))
        elif model == "vision":
            self.send_json(200, completion(describe_images(messages)))
        else:
            self.send_json(200, completion("fake answer: " + last_user_text(messages)))

    def slow_echo(self, record, messages):
        global INFLIGHT
        with LOG_LOCK:
            INFLIGHT += 1
            record["inflight"] = INFLIGHT
        log(record)
        time.sleep(1)
        # Counted out before the answer leaves, so a request the client sends after reading it
        # never sees this one as still open.
        with LOG_LOCK:
            INFLIGHT -= 1
        self.send_json(200, completion("fake answer: " + last_user_text(messages)))

    def chunk(self, delta=None, finish=None, usage=None):
        value = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": 1, "model": "fake",
                 "choices": [] if usage else [{"index": 0, "delta": delta or {}, "finish_reason": finish}]}
        if usage:
            value["usage"] = usage
        self.send_event(json.dumps(value, ensure_ascii=False))

    def send_event(self, data):
        payload = f"data: {data}\n\n".encode()
        self.wfile.write(f"{len(payload):x}\r\n".encode() + payload + b"\r\n")
        self.wfile.flush()

    def stream(self, model, messages):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            self.chunk({"role": "assistant", "content": ""})
            if model == "tools":
                fragments = ["{\"no", "te\": ", "\"조각\"}"]
                self.chunk({"tool_calls": [{"index": 0, "id": "call_1", "type": "function",
                                            "function": {"name": "corvane_ping", "arguments": ""}}]})
                for fragment in fragments:
                    self.chunk({"tool_calls": [{"index": 0, "function": {"arguments": fragment}}]})
                self.chunk(finish="tool_calls")
            elif model == "slow":
                end = time.monotonic() + 120
                while time.monotonic() < end:
                    self.chunk({"content": "."})
                    time.sleep(0.1)
                self.chunk(finish="stop")
            elif model == "many":
                for k in range(300):
                    self.chunk({"content": f"<{k}>"})
                self.chunk(finish="stop")
            elif model == "stall-after":
                self.chunk({"content": "first"})
                time.sleep(300)
            elif model.startswith("pause-"):
                self.chunk({"content": "before"})
                time.sleep(float(model[6:]))
                self.chunk({"content": "after"})
                self.chunk(finish="stop")
            elif model == "error-after":
                self.chunk({"content": "partial"})
                self.send_event("{not json")
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
                return
            elif model == "lines":
                self.chunk({"content": "one\ntwo"})
                self.chunk(finish="stop")
            else:
                for k in range(0, len(STREAM_TEXT), 5):
                    self.chunk({"content": STREAM_TEXT[k:k + 5]})
                self.chunk(finish="stop")
            self.chunk(usage={"prompt_tokens": 5, "completion_tokens": 9, "total_tokens": 14})
            self.send_event("[DONE]")
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            log({"closed": model, "prompt": last_user_text(messages)})


def main():
    global LOG_PATH
    LOG_PATH = sys.argv[1]
    open(LOG_PATH, "a").close()
    server = ThreadingHTTPServer((sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
