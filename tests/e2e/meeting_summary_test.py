"""A meeting's summary and digest through the headless app: `meeting_summarize` and
`meeting_digest` against the fake chat endpoint (which answers "fake answer: " and the user
message), their progress events as the windows receive them, the files beside the recording byte
for byte (the digest as Python's json.dumps(indent=2, ensure_ascii=False) writes the record), and
their failures verbatim."""

import json
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from drive_util import DriveTestCase  # noqa: E402
from fake_openai import FakeOpenAi  # noqa: E402

EVENT_WAIT = 60.0

OBJECT = {
    "title": "주간 출시 회의",
    "tldr": ["금요일 출시"],
    "decisions": [{"text": "금요일에 출시한다"}],
    "action_items": [{"owner": "화자 1", "task": "릴리스 노트 작성", "due": None}],
    "key_quotes": [{"ts_sec": 134, "speaker": "화자 2", "text": "이번엔 \"꼭\" 냅시다"}],
    "speakers": [{"label": "화자 1", "name": "민수"}, {"label": "화자 2"}],
    "mood": "good",
}

# The record the digest holds for OBJECT: every key in its order, missing values as their
# defaults, the time as a float.
RECORD = {
    "title": "주간 출시 회의",
    "tldr": ["금요일 출시"],
    "decisions": [{"text": "금요일에 출시한다", "condition": None}],
    "action_items": [{"owner": "화자 1", "task": "릴리스 노트 작성", "due": None}],
    "open_questions": [],
    "key_quotes": [{"ts_sec": 134.0, "speaker": "화자 2", "text": "이번엔 \"꼭\" 냅시다"}],
    "speakers": [{"label": "화자 1", "name": "민수"}, {"label": "화자 2", "name": None}],
}


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MeetingSummaryDigest(DriveTestCase):
    def setUp(self):
        super().setUp()
        self.fake = FakeOpenAi()
        self.addCleanup(self.fake.stop)
        self.folder = os.path.join(self.root, "rec")
        os.makedirs(self.folder)

    def write(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def read(self, name):
        with open(os.path.join(self.folder, name), "rb") as f:
            return f.read().decode("utf-8")

    def args(self, path, model="fake-model", endpoint=None):
        return {"transcriptPath": path, "presetId": "openai", "endpoint": endpoint or self.fake.base(),
                "model": model, "apiKey": None}

    def lines(self, event, count):
        return [e["payload"] for e in self.drive.wait_events(event, count, timeout=EVENT_WAIT)]

    def test_summary_is_the_trimmed_reply_beside_the_recording(self):
        minutes = "# 회의록\n\n**화자 1** `[00:01]`\n\n출시는 금요일입니다.\n\n"
        path = self.write("standup.minutes.md", minutes)
        answer = self.drive.call("meeting_summarize", self.args(path))
        self.assertEqual(answer, os.path.join(self.folder, "standup.summary.md"))
        self.assertEqual(self.read("standup.summary.md"), ("fake answer: 회의 전사:\n\n" + minutes).strip())
        self.assertEqual(self.lines("meeting-summary:progress", 2),
                         [{"line": "1/2 · 전사 읽는 중…"}, {"line": "2/2 · 요약 생성 중…"}])
        [request] = self.fake.requests()
        messages = request["body"]["messages"]
        self.assertEqual([m["role"] for m in messages], ["system", "user"])
        self.assertEqual(len(messages[0]["content"].encode("utf-8")), 945)
        self.assertEqual(messages[1]["content"], "회의 전사:\n\n" + minutes)
        self.assertNotIn("authorization", {k.lower() for k in request["headers"]})

    def test_digest_is_kept_pretty_and_answered(self):
        minutes = "# 회의록\n\n요약:\n```json\n" + json.dumps(OBJECT, ensure_ascii=False) + "\n```\n"
        path = self.write("standup.minutes.md", minutes)
        answer = self.drive.call("meeting_digest", self.args(path))
        self.assertEqual(answer, RECORD)
        self.assertEqual(list(answer), list(RECORD))  # the keys in the record's order
        self.assertEqual(self.read("standup.digest.json"), json.dumps(RECORD, indent=2, ensure_ascii=False))
        self.assertEqual(self.lines("meeting-digest:progress", 2),
                         [{"line": "1/2 · 전사 읽는 중…"}, {"line": "2/2 · 다이제스트 추출 중…"}])
        [request] = self.fake.requests()
        self.assertEqual(len(request["body"]["messages"][0]["content"].encode("utf-8")), 1184)

    def test_failures_are_the_texts_the_page_shows(self):
        blank = self.write("blank.minutes.md", " \n\n\t\n")
        plain = self.write("plain.minutes.md", "결정 없음")
        null_title = self.write("null.minutes.md", '{"title": null}')
        missing = os.path.join(self.folder, "gone.minutes.md")
        refused = f"http://127.0.0.1:{closed_port()}/v1"
        for command in ("meeting_summarize", "meeting_digest"):
            with self.subTest(command=command):
                self.assertFails(f"transcript not found: {missing}", command, self.args(missing))
                self.assertFails(f"transcript not found: {self.folder}", command, self.args(self.folder))
                self.assertFails("transcript is empty", command, self.args(blank))
                self.assertFails("API key rejected (HTTP 401)", command, self.args(plain, model="status-401"))
                unreachable = self.failure_text(command, self.args(plain, endpoint=refused))
                self.assertTrue(unreachable.startswith(f"LLM_UNREACHABLE: {refused} · "), unreachable)
                self.assertGreater(len(unreachable), len(f"LLM_UNREACHABLE: {refused} · "))
                self.assertFails(f"command {command} missing required key model", command,
                                 {k: v for k, v in self.args(plain).items() if k != "model"})
        self.assertFails("LLM returned an empty summary", "meeting_summarize", self.args(plain, model="tools"))
        self.assertFails("LLM returned an empty digest", "meeting_digest", self.args(plain, model="tools"))
        self.assertFails("no JSON object in LLM reply: fake answer: 회의 전사:\n\n결정 없음", "meeting_digest",
                         self.args(plain))
        parse = self.failure_text("meeting_digest", self.args(null_title))
        self.assertTrue(parse.startswith("digest JSON parse: invalid type: null, expected a string"), parse)
        # Nothing was written by any of them.
        self.assertEqual(sorted(os.listdir(self.folder)), ["blank.minutes.md", "null.minutes.md", "plain.minutes.md"])


if __name__ == "__main__":
    unittest.main()
