"""The agent's questions on the card in the real window, answered by a person with the real
pointer and keyboard (xdotool): Yes, typed text and Enter, Escape; a second question replaces
the first, which is never answered; and the same card reached through the official MCP SDK
client and `corvane --mcp-server`."""

import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from link_bridge import LinkCase  # noqa: E402
from link_sdk_session import ToolSession  # noqa: E402


class QuestionCard(LinkCase):
    def ask_in_background(self, kind, args, timeout_ms=60000):
        box = {}
        thread = threading.Thread(target=lambda: box.update(answer=self.bridge.rpc(kind, args, timeout_ms)))
        thread.start()
        return thread, box

    def card_prompt(self):
        return self.eval("(document.querySelector('.question-card .question-prompt') || {}).textContent || null")

    def click_button(self, label):
        """Clicks the card's button with the real pointer."""
        box = self.eval("(() => { const b = [...document.querySelectorAll('.question-card button')]"
                        f".find(b => b.textContent === {json.dumps(label)}); if (!b) return null;"
                        " const r = b.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()")
        self.assertIsNotNone(box, f"no {label} button")
        dx, dy = self.pointer_offset()
        self.xdotool("mousemove", "--window", self.window, str(int(box[0] + dx)), str(int(box[1] + dy)), "click", "1")

    def pointer_offset(self):
        """Where the page's viewport starts in the window: the web view fills the window below
        its menu bar."""
        geometry = self.xdotool("getwindowgeometry", "--shell", self.window)
        size = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        inner = self.eval("[window.innerWidth, window.innerHeight]")
        return int(size["WIDTH"]) - inner[0], int(size["HEIGHT"]) - inner[1]

    def focus_window(self):
        # The only window, and the one with the focus.
        self.window = self.wait_until(lambda: self.xdotool("getactivewindow").strip(), "the focused window")

    def test_questions_through_the_sdk_client(self):
        self.open_workspace()
        self.focus_window()
        session = ToolSession(self.home)
        self.addCleanup(session.close)

        def ask(tool, args):
            box = {}
            thread = threading.Thread(target=lambda: box.update(text=session.text(tool, args)))
            thread.start()
            return thread, box

        thread, box = ask("corvane_confirm", {"prompt": "Publish?", "timeout_ms": 90000})
        self.wait_until(lambda: self.card_prompt() == "Publish?", "the confirmation card")
        self.click_button("Yes")
        thread.join(120)
        self.assertEqual(box.get("text"), "true")

        for keys, expected in ((["End", "type: and more", "Return"], '"abc and more"'), (["Escape"], "null")):
            thread, box = ask("corvane_request_user_input", {"prompt": "Title?", "default_value": "abc", "timeout_ms": 90000})
            self.wait_until(lambda: self.card_prompt() == "Title?", "the question card")
            self.wait_for("document.activeElement && document.activeElement.classList.contains('question-input')", True)
            self.press(keys)
            thread.join(120)
            self.assertEqual(box.get("text"), expected)

    def press(self, keys):
        for key in keys:
            if key.startswith("type:"):
                self.xdotool("type", "--delay", "20", key[5:])
            else:
                self.xdotool("key", key)

    def test_questions_are_answered_by_the_person(self):
        self.open_workspace()
        self.focus_window()

        # A confirmation answered with a click on Yes.
        thread, box = self.ask_in_background("confirm", {"prompt": "Delete <b>draft</b>?"})
        self.wait_until(lambda: self.card_prompt() == "Delete <b>draft</b>?", "the confirmation card")
        self.assertEqual(self.eval("document.querySelector('.question-card .question-title').textContent"),
                         "LLM needs confirmation")
        self.shot("question_card_confirm")
        self.click_button("Yes")
        thread.join(90)
        self.assertEqual(box["answer"], {"ok": True, "data": True})
        self.wait_for("!!document.querySelector('.question-card')", False)

        # A text question: typed and Enter gives the text, Escape gives null.
        for keys, expected in ((["ctrl+a", "type:typed answer", "Return"], "typed answer"), (["Escape"], None)):
            thread, box = self.ask_in_background("request_user_input", {"prompt": "Your name?", "default_value": "abc"})
            self.wait_until(lambda: self.card_prompt() == "Your name?", "the question card")
            self.wait_for("document.activeElement && document.activeElement.classList.contains('question-input')", True)
            self.assertEqual(self.eval("document.querySelector('.question-card .question-title').textContent"),
                             "LLM is asking")
            if expected:
                self.shot("question_card_input")
            self.press(keys)
            thread.join(90)
            self.assertEqual(box["answer"], {"ok": True, "data": expected})

        # A second confirmation replaces the first, whose request is never answered.
        first, first_box = self.ask_in_background("confirm", {"prompt": "first?"}, timeout_ms=8000)
        self.wait_until(lambda: self.card_prompt() == "first?", "the first card")
        second, second_box = self.ask_in_background("confirm", {"prompt": "second?"})
        self.wait_until(lambda: self.card_prompt() == "second?", "the second card")
        self.assertEqual(self.eval("document.querySelectorAll('.question-card').length"), 1)
        first.join(120)
        self.assertEqual(first_box["answer"], {"ok": False, "error": "rpc timeout"})
        self.click_button("No")
        second.join(90)
        self.assertEqual(second_box["answer"], {"ok": True, "data": False})


if __name__ == "__main__":
    unittest.main()
