"""Every call kind an agent sends, through the real bridge into the real window, checked for its
answer; an unknown kind answers null."""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from link_bridge import CALL_KINDS, LinkCase  # noqa: E402


class CallKinds(LinkCase):
    def test_every_call_kind_answers(self):
        self.open_workspace()
        b = self.bridge
        answers = {}

        def value(kind, args=None, timeout_ms=30000):
            answers[kind] = b.value(kind, args, timeout_ms)
            return answers[kind]

        # Before any tab is open.
        self.assertEqual(value("find_in_active", {"query": "a"}), {"hits": []})
        self.assertEqual(value("terminal_buffer_get"), {"error": "no active terminal session"})
        tree = value("terminal_process_tree")
        self.assertEqual((tree.get("count"), tree.get("processes")), (0, []), tree)

        hits = value("search_workspace", {"query": "needle", "max_results": "5"})["hits"]
        self.assertEqual(sorted((h["path"], h["line"]) for h in hits),
                         [(self.path("notes.md"), 3), (self.path("other.txt"), 1)])
        self.assertEqual(value("search_workspace", {"query": "needle", "max_results": 0})["hits"][:1], hits[:1])
        self.assertEqual(value("search_workspace", {"query": ""}), {"hits": []})

        self.open_and_wait("aaa.txt")
        # The search reads the text its editor holds, which loads after the tab shows.
        self.wait_until(lambda: "aaa AAA" in (self.editor_text() or ""), "aaa.txt's text in its editor")
        self.assertEqual(value("find_in_active", {"query": "aa"}), {"hits": [{"offset": 0, "line": 1}, {"offset": 4, "line": 1}]})
        self.assertEqual(value("find_in_active", {"query": "aa", "case_sensitive": True}), {"hits": [{"offset": 0, "line": 1}]})

        # wait_for_user_action: a tab change while the agent waits.
        waited = {}
        thread = threading.Thread(target=lambda: waited.update(
            answer=b.value("wait_for_user_action", {"types": ["tab_swap"], "timeout_ms": 60000}, 60000)))
        thread.start()
        # The page listens once the request reached it: swap tabs until the wait has seen one.
        deadline = time.monotonic() + 60
        names = ["lines.txt", "aaa.txt"]
        while thread.is_alive() and time.monotonic() < deadline:
            b.cmd("open_file", {"path": names[0]})
            names.reverse()
            thread.join(1.0)
        thread.join(5)
        answers["wait_for_user_action"] = waited.get("answer")
        self.assertEqual(waited["answer"]["type"], "tab_swap")
        self.assertIn(waited["answer"]["payload"]["file"], (self.path("lines.txt"), self.path("aaa.txt")))
        self.assertIsNone(value("wait_for_user_action", {"types": "tab_swap", "timeout_ms": 0}))

        # view_state_snapshot and restore: closing every tab, then bringing them back.
        self.open_and_wait("notes.md")
        snap = value("view_state_snapshot")
        self.assertEqual((snap["schema_version"], snap["workspace_root"]), (1, self.ws))
        self.assertEqual(sorted(t["file_path"] for t in snap["tabs"]),
                         [self.path(n) for n in ("aaa.txt", "lines.txt", "notes.md")])
        self.assertEqual(next(t for t in snap["tabs"] if t["id"] == snap["active_tab_id"])["file_path"],
                         self.path("notes.md"))
        for _ in snap["tabs"]:
            b.cmd("close_tab", {})
        self.wait_until(lambda: self.tab_titles() == [], "every tab closed")
        os.remove(self.path("lines.txt"))
        snap["view_mode"] = "source"
        restored = value("view_state_restore", {"snapshot": snap})
        self.assertEqual(restored, {"restored_count": len(snap["tabs"]) - 1, "missing_count": 1,
                                    "missing": [self.path("lines.txt")]})
        self.wait_until(lambda: self.active_title() == "notes.md", "the snapshot's active tab")
        self.wait_for("document.querySelector('.mode-button.on').dataset.mode", "source")

        # The capture, inspection, paint and mark kinds belong to their own modules; each must answer.
        self.assertEqual(value("capture_rect", {"x": 0, "y": 0, "w": 0, "h": 10}), {"error": "w and h must be > 0"})
        for kind, args in (("paint_dimensions", {}), ("capture_viewport", {}), ("capture_selector", {"selector": "h1"}),
                           ("capture_active_element", {}), ("capture_text_match", {"text": "needle"}),
                           ("layout_map", {}), ("select_element", {"selector": "h1"}),
                           ("select_text_range", {"text": "needle"}), ("computed_style_get", {"selector": "h1"}),
                           ("visual_overlap_check", {}), ("annotation_list", {}),
                           ("annotation_add", {"kind": "highlight"}), ("annotation_remove", {"id": ""}),
                           ("capture_video_frame_region", {}), ("audio_waveform_get", {}),
                           ("pdf_text_spans", {}), ("capture_pdf_region", {}), ("pdf_comment_add", {})):
            answer = b.rpc(kind, args)
            self.assertTrue(answer.get("ok"), f"{kind}: {answer}")
            answers[kind] = answer.get("data")

        # An unknown kind still answers, with null.
        self.assertEqual(b.rpc("no_such_kind", {"a": 1}), {"ok": True, "data": None})

        # The question card kinds are answered in QuestionCard below.
        self.assertEqual(sorted(set(answers) | {"request_user_input", "confirm"}), sorted(CALL_KINDS))


if __name__ == "__main__":
    unittest.main()
