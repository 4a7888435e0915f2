"""End-to-end checks of the chat's native side through tools/drive: the chat commands against a
local fake OpenAI-compatible endpoint (plain and streamed answers, errors, cancel), the in-process
tools, permissions and history files, the sketch and the suggested prompt, image reading with the
fake agent kit, and the local-model advice."""

import base64
import json
import os
import re
import socket
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

from bridge_test import app_stderr  # noqa: E402
from dispatch_util import AgentKitTestCase  # noqa: E402
from drive_util import SOURCE_DIR, CommandFailed, DriveTestCase  # noqa: E402
from fake_openai import STREAM_TEXT, FakeOpenAi  # noqa: E402

PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==")


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def in_process_tool_names():
    with open(os.path.join(SOURCE_DIR, "features", "mcp", "catalogue.json"), encoding="utf-8") as f:
        catalogue = json.load(f)
    return sorted(t["name"] for t in catalogue["tools"] if t.get("in_process"))


class Background(threading.Thread):
    """A drive call that runs while the test does other things; join() gives its outcome."""

    def __init__(self, drive, name, args):
        super().__init__(daemon=True)
        self.drive, self.name, self.args = drive, name, args
        self.value = self.error = None

    def run(self):
        try:
            self.value = self.drive.call(self.name, self.args)
        except CommandFailed as failure:
            self.error = failure.text

    def outcome(self, timeout=120):
        self.join(timeout)
        assert not self.is_alive(), f"{self.name} did not answer"
        return self.value, self.error


class ChatTestCase(DriveTestCase):
    def setUp(self):
        self.server = FakeOpenAi()
        self.addCleanup(self.server.stop)
        super().setUp()

    def chat_args(self, model, **extra):
        args = {"presetId": "openai", "endpoint": self.server.base(), "model": model,
                "messages": [{"role": "user", "content": "안녕"}]}
        args.update(extra)
        return args

    def last_request(self, model):
        return [r for r in self.server.requests() if r["body"].get("model") == model][-1]

    def stream_events(self, stream_id):
        return [e["payload"]["event"] for e in self.drive.events("llm:stream") if e["payload"]["streamId"] == stream_id]


class ChatCommandsTest(ChatTestCase):
    def test_plain_chat_sends_one_request_and_errors_have_their_texts(self):
        # The stalled answer runs out its 30 s while everything else is checked.
        stalled = Background(self.drive, "llm_chat", self.chat_args("stall"))
        stalled.start()

        turn = self.drive.call("llm_chat", self.chat_args("gpt-fake", endpoint=self.server.base("/v1/"), apiKey="k"))
        self.assertEqual(turn, {"content": "fake answer: 안녕", "tool_calls": [], "finish_reason": "stop",
                                "usage": {"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18}})
        request = self.last_request("gpt-fake")
        self.assertEqual(request["path"], "/v1/chat/completions")
        self.assertEqual(request["headers"].get("Authorization"), "Bearer k")
        self.assertIs(request["body"]["stream"], False)
        self.assertEqual(request["body"]["messages"], [{"role": "user", "content": "안녕"}])

        self.drive.call("llm_chat", self.chat_args("keyless", apiKey=""))
        self.assertNotIn("Authorization", self.last_request("keyless")["headers"])

        for model, text in [("status-401", "API key rejected (HTTP 401)"), ("status-429", "rate limit (HTTP 429)"),
                            ("status-503", "server error (HTTP 503)"),
                            ("notjson", "invalid response: the answer is not JSON")]:
            self.assertFails(text, "llm_chat", self.chat_args(model, apiKey="sekrit"))
        refused = self.failure_text("llm_chat", self.chat_args(
            "m", endpoint=f"http://127.0.0.1:{unused_port()}/v1", apiKey="sekrit"))
        self.assertTrue(refused.startswith("network: "), refused)

        value, error = stalled.outcome()
        self.assertEqual(error, "timeout after 30s")
        self.assertNotIn("sekrit", app_stderr(self.drive))

    def test_tool_calls_come_back_and_tools_are_offered_on_request(self):
        turn = self.drive.call("llm_chat", self.chat_args("tools", withTools=True))
        self.assertEqual(turn["tool_calls"], [{"id": "call_1", "name": "corvane_ping", "arguments": "{\"note\": \"조각\"}"}])
        offered = self.server.requests()[-1]["body"]["tools"]
        self.assertEqual(sorted(t["function"]["name"] for t in offered), in_process_tool_names())

        # The conversation goes on with the call and its result.
        self.drive.call("llm_chat", self.chat_args("m", messages=[
            {"role": "user", "content": [{"type": "text", "text": "ping"}]},
            {"role": "assistant", "content": "", "tool_calls": [{"id": "call_1", "name": "corvane_ping",
                                                                 "arguments": {"note": "x"}}]},
            {"role": "tool", "content": "pong", "tool_call_id": "call_1"}]))
        sent = self.server.requests()[-1]["body"]["messages"]
        self.assertEqual(sent[1]["tool_calls"], [{"id": "call_1", "type": "function",
                                                  "function": {"name": "corvane_ping", "arguments": "{\"note\":\"x\"}"}}])
        self.assertEqual(sent[2], {"role": "tool", "content": "pong", "tool_call_id": "call_1"})

        text = self.failure_text("llm_chat", self.chat_args("m", messages=[{"role": "robot", "content": "x"}]))
        self.assertEqual(text, "messages[0]: unknown role `robot`")

    def test_images_go_out_as_data_urls(self):
        photo = os.path.join(self.root, "photo.JPG")
        with open(photo, "wb") as f:
            f.write(PNG)
        parts = [{"type": "text", "text": "what is this?"},
                 {"type": "image", "source": {"kind": "base64", "media_type": "image/png",
                                              "data": base64.b64encode(PNG).decode()}},
                 {"type": "image", "source": {"kind": "path", "path": photo}}]
        turn = self.drive.call("llm_chat", self.chat_args("vision", messages=[{"role": "user", "content": parts}]))
        self.assertEqual(turn["content"], f"# Scan\n\n- image/png {len(PNG)} bytes\n- image/jpeg {len(PNG)} bytes")

        missing = os.path.join(self.root, "gone.png")
        text = self.failure_text("llm_chat", self.chat_args("vision", messages=[
            {"role": "user", "content": [{"type": "image", "source": {"kind": "path", "path": missing}}]}]))
        self.assertTrue(text.startswith(f"attachment {missing}: read {missing}: "), text)
        text = self.failure_text("llm_chat", self.chat_args("vision", messages=[
            {"role": "user", "content": [{"type": "image", "source": {"kind": "url", "url": "http://x"}}]}]))
        self.assertEqual(text, 'messages[0].content: a source is {kind: "base64", media_type, data} or '
                               '{kind: "path", path}')

    def test_stream_emits_events_and_answers_the_assembled_turn(self):
        turn = self.drive.call("llm_chat_stream", self.chat_args("m", streamId="s1"))
        self.assertEqual(turn["content"], STREAM_TEXT)
        self.assertEqual(turn["finish_reason"], "stop")
        events = self.stream_events("s1")
        self.assertEqual("".join(e["text"] for e in events if e["type"] == "delta"), STREAM_TEXT)
        self.assertGreater(len([e for e in events if e["type"] == "delta"]), 1)
        self.assertEqual(events[-1], {"type": "usage", "prompt_tokens": 5, "completion_tokens": 9, "total_tokens": 14})
        self.assertIs(self.server.requests()[-1]["body"]["stream"], True)

        turn = self.drive.call("llm_chat_stream", self.chat_args("tools", streamId=7))
        self.assertEqual(turn["tool_calls"], [{"id": "call_1", "name": "corvane_ping", "arguments": "{\"note\": \"조각\"}"}])
        self.assertEqual([e["type"] for e in self.stream_events("7")],
                         ["tool_call_start", "tool_call_delta", "tool_call_delta", "tool_call_delta", "tool_call_end",
                          "finish", "usage"])

        self.assertFails("API key rejected (HTTP 401)", "llm_chat_stream", self.chat_args("status-401", streamId="s2"))

    def test_cancel_ends_a_slow_stream_and_closes_the_connection(self):
        stream = Background(self.drive, "llm_chat_stream", self.chat_args("slow", streamId="slow-1"))
        stream.start()
        self.assertTrue(self.drive.wait_events("llm:stream", 2, timeout=60), "the slow stream sent nothing")
        self.assertIs(self.drive.call("llm_chat_cancel", {"streamId": "slow-1"}), True)
        # The slow stream would run for two minutes; the call answers as soon as it is cancelled.
        value, error = stream.outcome(timeout=60)
        self.assertEqual(error, "cancelled")
        self.assertIsNotNone(self.server.wait_for(lambda r: r.get("closed") == "slow"))
        self.assertIs(self.drive.call("llm_chat_cancel", {"streamId": "slow-1"}), False)


class ChatToolsAndStateTest(DriveTestCase):
    def test_in_process_tools(self):
        tools = self.drive.call("llm_get_tools")
        self.assertEqual([t["function"]["name"] for t in tools], in_process_tool_names())
        self.assertEqual(len(tools), 61)
        ping = next(t for t in tools if t["function"]["name"] == "corvane_ping")
        self.assertEqual(ping["type"], "function")
        self.assertIn("pong", ping["function"]["description"])
        self.assertEqual(ping["function"]["parameters"]["type"], "object")

        self.assertEqual(self.drive.call("llm_call_tool", {"name": "corvane_ping"}),
                         {"content": [{"type": "text", "text": "pong"}], "isError": False})
        self.assertFails("unknown tool: corvane_nope", "llm_call_tool", {"name": "corvane_nope", "arguments": {}})
        # A tool agents have but the chat does not reach is unknown here too.
        outside = next(n for n in self.all_tool_names() if n not in in_process_tool_names())
        self.assertFails(f"unknown tool: {outside}", "llm_call_tool", {"name": outside})

    def all_tool_names(self):
        with open(os.path.join(SOURCE_DIR, "features", "mcp", "catalogue.json"), encoding="utf-8") as f:
            return [t["name"] for t in json.load(f)["tools"]]

    def test_permissions_and_history(self):
        ws = os.path.join(self.root, "ws")
        os.makedirs(ws)
        self.assertFails("no workspace open", "llm_permissions_grant", {"tool": "corvane_ping", "scope": "workspace"})
        self.assertFails("scope: unknown variant `always`, expected `workspace` or `global`", "llm_permissions_grant",
                         {"tool": "corvane_ping", "scope": "always"})
        after = self.drive.call("llm_permissions_grant", {"tool": "corvane_links", "scope": "global"})
        self.assertEqual(after, {"workspace_grants": [], "global_grants": ["corvane_links"]})
        self.drive.call("llm_permissions_grant", {"workspaceRoot": ws, "tool": "corvane_ping", "scope": "workspace"})
        self.assertEqual(self.drive.call("llm_permissions_load", {"workspaceRoot": ws}),
                         {"workspace_grants": ["corvane_ping"], "global_grants": ["corvane_links"]})
        self.assertTrue(os.path.isfile(os.path.join(ws, ".corvane", "llm-permissions.json")))

        threads = [{"id": "t1", "title": "한국어 스레드", "created_at": "2026-12-01T09:00:00Z",
                    "messages": [{"role": "user", "content": "안녕하세요, 문서를 요약해 줘"},
                                 {"role": "assistant", "content": "네 — 요약입니다 ✓"}]}]
        self.assertIsNone(self.drive.call("llm_chat_threads_save",
                                          {"workspaceRoot": ws, "threads": threads, "activeThreadId": "t1"}))
        history = self.drive.call("llm_chat_history_load", {"workspaceRoot": ws})
        self.assertEqual(history["version"], 1)
        self.assertEqual(history["active_thread_id"], "t1")
        self.assertRegex(history["updated_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(history["threads"][0]["title"], "한국어 스레드")
        self.assertEqual(history["threads"][0]["messages"], threads[0]["messages"])
        self.assertEqual(history["threads"][0]["created_at"], "2026-12-01T09:00:00Z")
        with open(os.path.join(ws, ".corvane", "chat-history.json"), encoding="utf-8") as f:
            self.assertIn("한국어 스레드", f.read())

        self.assertTrue(self.failure_text("llm_chat_threads_save", {"threads": [{"title": "no id"}]})
                        .startswith("threads: missing field `id`"))
        self.assertIsNone(self.drive.call("llm_chat_history_save", {"history": {"threads": threads}}))
        self.assertEqual(len(self.drive.call("llm_chat_history_load")["threads"]), 1)
        self.assertTrue(os.path.isfile(os.path.join(self.drive.env["HOME"], ".corvane", "chat-history.json")))
        self.assertIsNone(self.drive.call("llm_chat_history_clear", {"workspaceRoot": ws}))
        self.assertEqual(self.drive.call("llm_chat_history_load", {"workspaceRoot": ws})["threads"], [])

    def test_sketch_and_suggested_prompt(self):
        ws = os.path.join(self.root, "ws")
        os.makedirs(ws)
        self.assertIsNone(self.drive.call("sketch_get_current_b64"))
        self.assertFails("no current sketch", "sketch_save_named", {"workspaceRoot": ws, "name": "first"})
        self.drive.call("sketch_set_current_png", {"base64": base64.b64encode(PNG).decode()})
        self.assertEqual(base64.b64decode(self.drive.call("sketch_get_current_b64")), PNG)
        path = self.drive.call("sketch_save_named", {"workspaceRoot": ws, "name": "first_sketch-1"})
        self.assertEqual(path, os.path.join(ws, ".corvane", "sketches", "first_sketch-1.png"))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), PNG)
        self.assertFails('invalid sketch name: must match [a-zA-Z0-9_-]{1,64} (got "../up")', "sketch_save_named",
                         {"workspaceRoot": ws, "name": "../up"})
        auto = self.drive.call("sketch_save_auto", {"workspaceRoot": ws})
        self.assertRegex(os.path.basename(auto), r"^sketch-\d{8}-\d{6}-\d{3}\.png$")
        self.assertTrue(os.path.isfile(auto))
        self.drive.call("sketch_clear_current")
        self.assertIsNone(self.drive.call("sketch_get_current_b64"))

        bridge = Bridge(self.drive)
        self.assertEqual(bridge.ask({"kind": "suggested_prompt"}), {"ok": True, "data": {"prompt": ""}})
        self.drive.call("capture_studio_set_suggested_prompt", {"prompt": "이 캡처를 설명해 줘"})
        self.assertEqual(bridge.ask({"kind": "suggested_prompt"})["data"], {"prompt": "이 캡처를 설명해 줘"})
        # The chat's own tool call of the same kind goes out over the app's loopback bridge too.
        answer = self.drive.call("llm_call_tool", {"name": "corvane_suggested_prompt", "arguments": {}})
        self.assertFalse(answer["isError"], answer)
        self.assertIn("이 캡처를 설명해 줘", answer["content"][0]["text"])
        self.drive.call("capture_studio_clear_suggested_prompt")
        self.assertEqual(bridge.ask({"kind": "suggested_prompt"})["data"], {"prompt": ""})

    def test_transcription_without_a_whisper_tool_and_advice_reads_the_machine(self):
        clip = os.path.join(self.root, "clip.wav")
        with open(clip, "wb") as f:
            f.write(b"RIFF")
        # The engine is installed; with no whisper tool on the machine it says how to get one.
        self.assertFails("No whisper backend found. Install one (recommended on Apple Silicon): uv tool install "
                         "mlx-whisper  (or: pipx install openai-whisper)",
                         "capture_studio_transcribe_clip", {"clipPath": clip, "language": "ko"})
        self.assertTrue(os.path.exists(clip))
        self.assertFails(f"dictation clip not found: {clip}.gone", "capture_studio_transcribe_clip",
                         {"clipPath": clip + ".gone"})

        advice = self.drive.call("local_ai_recommendation")
        with open("/proc/meminfo") as f:
            total_kib = int(re.search(r"^MemTotal:\s+(\d+) kB$", f.read(), re.M).group(1))
        self.assertEqual(advice["ram_bytes"], total_kib * 1024)
        self.assertIn(advice["model"], advice["install_hint"])
        self.assertNotIn("\n", advice["install_hint"])
        self.assertTrue(advice["runtime"] and advice["tier"])


class Bridge:
    """Sends one bridge request the way an agent's MCP server does: token line, request line."""

    def __init__(self, drive):
        match = re.search(r"\[mcp-bridge\] listening on 127\.0\.0\.1:(\d+)\n", app_stderr(drive))
        assert match, app_stderr(drive)
        self.port = int(match.group(1))
        with open(os.path.join(drive.env["HOME"], ".corvane", "mcp-bridge.token")) as f:
            self.token = f.read().strip()

    def ask(self, request):
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as conn:
            conn.sendall((self.token + "\n" + json.dumps(request) + "\n").encode())
            conn.shutdown(socket.SHUT_WR)
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        answer = json.loads(data.decode())
        return {k: answer[k] for k in ("ok", "data") if k in answer}


class VisionReadTest(AgentKitTestCase):
    def setUp(self):
        self.server = FakeOpenAi()
        self.addCleanup(self.server.stop)
        super().setUp()

    def prepare_env(self, env):
        env["FAKE_AGENT_MODE"] = "vision"

    def image(self, name="page one.png"):
        folder = os.path.join(self.root, "scans")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(PNG)
        return path

    def vision_args(self, path, **extra):
        args = {"imagePath": path, "presetId": "openai", "endpoint": "", "model": ""}
        args.update(extra)
        return args

    def progress_lines(self):
        return [e["payload"]["line"] for e in self.drive.events("vision-read:progress")]

    def test_cli_reads_the_image_beside_it(self):
        self.assertIs(self.drive.call("vision_available"), True)
        clis = self.drive.call("llm_detect_clis")
        self.assertEqual(clis, self.drive.call("dispatch_available_clis"))

        path = self.image()
        scan = self.drive.call("vision_read", self.vision_args(path))
        self.assertEqual(scan, os.path.join(os.path.dirname(path), "page one.scan.md"))
        with open(scan, encoding="utf-8") as f:
            self.assertEqual(f.read(), f"# Scan of page one.png\n\n- {len(PNG)} bytes read")
        self.assertEqual(self.progress_lines(), ["이미지 읽는 중 (claude)…"])
        call = self.agent_calls()[-1]
        self.assertEqual(call["cwd"], os.path.realpath(os.path.dirname(path)))
        self.assertTrue(call["prompt"].endswith("`./page one.png` 을 Read 도구로 열어 읽고, 위 형식으로 정리하세요. "
                                                "마크다운 본문만 출력하세요."))
        self.assertEqual(self.server.requests(), [])

        self.assertFails(f"image not found: {path}.gone", "vision_read", self.vision_args(path + ".gone"))

    def test_a_failing_cli_falls_back_to_the_api(self):
        path = self.image("board.jpg")
        args = self.vision_args(path, endpoint=self.server.base(), model="vision", apiKey="k",
                                cli="claude")
        # The marker in the file name is what the fake CLI reads as its mode: it fails.
        failing = self.image("board [fake:fail].jpg")
        scan = self.drive.call("vision_read", dict(args, imagePath=failing))
        self.assertEqual(scan, os.path.join(os.path.dirname(path), "board [fake:fail].scan.md"))
        with open(scan, encoding="utf-8") as f:
            self.assertEqual(f.read(), f"# Scan\n\n- image/jpeg {len(PNG)} bytes")
        self.assertEqual(self.progress_lines(), ["이미지 읽는 중 (claude)…", "CLI 불가 → API로 폴백…"])
        content = self.server.requests()[-1]["body"]["messages"][0]["content"]
        self.assertTrue(content[1]["image_url"]["url"].startswith("data:image/jpeg;base64,"))

        # Without an endpoint the CLI's failure is the answer; with a failing endpoint both are named.
        text = self.failure_text("vision_read", self.vision_args(failing))
        self.assertNotIn("API", text)
        both = self.failure_text("vision_read", dict(args, imagePath=failing, model="status-503"))
        self.assertTrue(both.startswith("CLI 실패("), both)
        self.assertTrue(both.endswith(") · API 폴백도 실패: server error (HTTP 503)"), both)

        # The API engine goes to the endpoint at once.
        self.drive.call("vision_read", dict(args, engine="api"))
        self.assertEqual(len(self.agent_calls()), 3)


if __name__ == "__main__":
    unittest.main()
