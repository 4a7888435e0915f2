"""End-to-end checks of the application menu through tools/drive: its language from the locale
and from set_menu_language, the Window menu's tabs and windows, and chosen items turning into
events; then real menu bars under Xvfb, where the page sees keys before the menu does."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import EXECUTABLE, CommandFailed, Drive, poll_eval  # noqa: E402
import requires  # noqa: E402

LOCALE_VARS = ("LC_ALL", "LC_MESSAGES", "LANG")

# Per language: the six menu titles and the labels given for every language.
LANGUAGES = {
    "ko": {
        "titles": ["Corvane Pro", "파일", "편집", "보기", "윈도우", "도움말"],
        "make_content": "콘텐츠 만들기…",
        "audio_meeting_minutes": "회의록 만들기 (화자 구분)",
        "stack_windows_here": "윈도우 여기 쌓기",
        "corvane_help": "Corvane 둘러보기",
        "quit_app": "Corvane Pro 종료",
    },
    "ja": {
        "titles": ["Corvane Pro", "ファイル", "編集", "表示", "ウインドウ", "ヘルプ"],
        "make_content": "コンテンツを作成…",
        "audio_meeting_minutes": "議事録を作成 (話者分離)",
        "stack_windows_here": "ウインドウをここに重ねる",
        "corvane_help": "Corvane ウォークスルー",
        "quit_app": "Corvane Pro を終了",
    },
    "zh-CN": {
        "titles": ["Corvane Pro", "文件", "编辑", "视图", "窗口", "帮助"],
        "make_content": "创建内容…",
        "audio_meeting_minutes": "生成会议记录 (说话人分离)",
        "stack_windows_here": "在此堆叠窗口",
        "corvane_help": "Corvane 导览",
        "quit_app": "退出 Corvane Pro",
    },
    "en": {
        "titles": ["Corvane Pro", "File", "Edit", "View", "Window", "Help"],
        "make_content": "Make Content…",
        "audio_meeting_minutes": "Meeting minutes (speaker-labeled)",
        "stack_windows_here": "Stack Windows Here",
        "corvane_help": "Corvane Walkthrough",
        "quit_app": "Quit Corvane Pro",
    },
}

ENGLISH_WINDOW_FIXED = [
    ("standard:minimize", "Minimize", "CmdOrCtrl+M"),
    ("standard:maximize", "Maximize", None),
    None,
    ("focus_terminal", "Focus Terminal", "CmdOrCtrl+`"),
    ("focus_editor", "Focus Editor", "CmdOrCtrl+Shift+`"),
    None,
    ("stack_windows_here", "Stack Windows Here", "CmdOrCtrl+Ctrl+S"),
    ("cycle_next_window", "Next Window", "CmdOrCtrl+Ctrl+`"),
    None,
]


def find(items, item_id):
    """The item with this id, searched through every menu and submenu."""
    for item in items:
        if item.get("id") == item_id:
            return item
        found = find(item.get("items", []), item_id)
        if found:
            return found
    return None


def entry(item):
    return None if item.get("separator") else (item.get("id"), item.get("label"), item.get("accelerator"))


class MenuTestCase(unittest.TestCase):
    def start(self, locale=None, gtk=False, executable=None):
        self.root = tempfile.mkdtemp(prefix="corvane-menus-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        for name in LOCALE_VARS:
            self.drive.env.pop(name, None)
        self.drive.env.update(locale or {})
        if executable:
            self.drive.env["CORVANE_EXECUTABLE"] = executable
            self.drive.env["CORVANE_REAL_EXECUTABLE"] = EXECUTABLE
        self.drive.start(gtk=gtk)
        self.addCleanup(self.stop)

    def stop(self):
        if self.drive.running:
            done = self.drive.stop()
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))

    def menu(self):
        return self.drive.shell("menu")

    def window_tail(self):
        """The Window menu's entries after its nine fixed items."""
        return [entry(i) for i in self.menu()[4]["items"][9:]]

    def wait_menu(self, check, what, timeout=10.0):
        """Polls the menu until `check` holds: rebuilds are posted to the main loop."""
        deadline = time.monotonic() + timeout
        while True:
            menu = self.menu()
            if check(menu):
                return menu
            if time.monotonic() > deadline:
                self.fail(f"{what}: {menu}")
            time.sleep(0.05)

    def assert_language(self, menu, code):
        want = LANGUAGES[code]
        self.assertEqual([m["label"] for m in menu], want["titles"], code)
        for item_id in ("make_content", "audio_meeting_minutes", "stack_windows_here", "corvane_help", "quit_app"):
            self.assertEqual(find(menu, item_id)["label"], want[item_id], f"{code} {item_id}")
        self.assertEqual([i["label"] for i in menu[1]["items"][15]["items"]], ["PDF", "DOCX", "Markdown", "HTML"])
        window = menu[4]["items"]
        self.assertGreaterEqual(len(window), 9)
        self.assertEqual([entry(i) is None for i in window[:9]], [e is None for e in ENGLISH_WINDOW_FIXED])


class Languages(MenuTestCase):
    def test_the_locale_chooses_the_start_language(self):
        cases = [
            ({"LANG": "KO_KR.UTF-8"}, "ko"),
            ({"LC_ALL": "ja_JP.UTF-8", "LANG": "ko_KR.UTF-8"}, "ja"),
            ({"LC_MESSAGES": "zh_TW.UTF-8", "LANG": "en_US.UTF-8"}, "zh-CN"),
            ({"LC_ALL": "", "LANG": "C"}, "en"),
        ]
        for locale, code in cases:
            with self.subTest(locale=locale):
                self.start(locale)
                self.assert_language(self.wait_menu(lambda m: len(m) == 6, "menu installed"), code)
                self.stop()

    def test_set_menu_language_rebuilds_the_menu_and_keeps_the_window_entries(self):
        self.start({"LANG": "en_US.UTF-8"})
        self.drive.call("set_open_tabs_for_window", {"tabs": [{"id": "t1", "title": "notes.md", "modified": True,
                                                               "active": True}]})
        english = self.wait_menu(lambda m: len(m[4]["items"]) == 13, "tab and window entries")
        self.assert_language(english, "en")
        self.assertIsNone(self.drive.call("set_menu_language", {"lang": "ja"}))
        japanese = self.wait_menu(lambda m: m[4]["label"] == "ウインドウ" and len(m[4]["items"]) == 13,
                                  "the Japanese menu with its entries")
        self.assert_language(japanese, "ja")
        self.assertEqual(japanese[4]["items"][9:], english[4]["items"][9:])

        for code, title in [("zh-Hans", "窗口"), ("zh-TW", "Window"), ("ko-KR", "Window"), ("ko", "윈도우")]:
            self.assertIsNone(self.drive.call("set_menu_language", {"lang": code}))
            self.wait_menu(lambda m: m[4]["label"] == title, f"{code} gives {title}")
        self.assertEqual(self.failure_text("set_menu_language", {}),
                         "command set_menu_language missing required key lang")

    def failure_text(self, name, args):
        with self.assertRaises(CommandFailed) as failure:
            self.drive.call(name, args)
        return failure.exception.text


class WindowMenu(MenuTestCase):
    def setUp(self):
        self.start({"LANG": "en_US.UTF-8"})

    def test_fixed_items_then_tabs_then_windows(self):
        menu = self.wait_menu(lambda m: len(m[4]["items"]) == 11, "the first refresh")
        self.assertEqual([entry(i) for i in menu[4]["items"][:9]], ENGLISH_WINDOW_FIXED)
        self.assertEqual(self.window_tail(), [None, ("focus_window:main", "✓ Corvane Pro", None)])

        tabs = [{"id": f"t{i}", "title": f"doc{i}.md", "modified": i % 2 == 1, "active": i == 2} for i in range(35)]
        self.drive.call("set_open_tabs_for_window", {"tabs": tabs})
        self.wait_menu(lambda m: len(m[4]["items"]) == 9 + 1 + 30 + 2, "30 tab entries")
        tail = self.window_tail()
        self.assertEqual(tail[:4], [None, ("focus_tab:t0", "  doc0.md", "CmdOrCtrl+Alt+1"),
                                    ("focus_tab:t1", "  doc1.md •", "CmdOrCtrl+Alt+2"),
                                    ("focus_tab:t2", "✓ doc2.md", "CmdOrCtrl+Alt+3")])
        self.assertEqual(tail[9], ("focus_tab:t8", "  doc8.md", "CmdOrCtrl+Alt+9"))
        self.assertEqual(tail[10], ("focus_tab:t9", "  doc9.md •", None))
        self.assertEqual(tail[30], ("focus_tab:t29", "  doc29.md •", None))
        self.assertEqual(tail[31:], [None, ("focus_window:main", "✓ Corvane Pro", None)])

        # A claimed window is listed under its folder's name.
        folder = os.path.join(os.path.realpath(self.root), "Zeta project")
        os.makedirs(folder)
        self.drive.call("claim_workspace_for_window", {"workspacePath": folder})
        self.wait_menu(lambda m: m[4]["items"][-1].get("label") == "✓ Zeta project", "named after its workspace")

        # Without focus there is no tab section and no check mark.
        self.drive.shell("minimize", {"label": "main"})
        self.wait_menu(lambda m: [entry(i) for i in m[4]["items"][9:]] ==
                       [None, ("focus_window:main", "  Zeta project", None)], "no window focused")

    def test_chosen_items_become_events(self):
        self.drive.shell("choose_menu", {"id": "save"})
        [event] = self.drive.wait_events("menu-event", 1)
        self.assertEqual((event["payload"], event["target"]), ("save", "*"))

        self.drive.shell("choose_menu", {"id": "focus_tab:t7"})
        [event] = self.drive.wait_events("focus-tab", 1)
        self.assertEqual((event["payload"], event["target"]), ("t7", "*"))

        # A second window, then gone: its entry does nothing at all; a live one comes forward.
        before = {w["label"] for w in self.drive.shell("windows")}
        self.drive.call("open_empty_new_window", {"openerLabel": "main"})
        deadline = time.monotonic() + 10
        while not ({w["label"] for w in self.drive.shell("windows")} - before) and time.monotonic() < deadline:
            time.sleep(0.05)
        [label] = {w["label"] for w in self.drive.shell("windows")} - before
        self.drive.shell("focus", {"label": "main"})
        self.drive.shell("choose_menu", {"id": f"focus_window:{label}"})
        self.assertTrue({w["label"]: w for w in self.drive.shell("windows")}[label]["focused"])

        self.drive.shell("destroy", {"label": label})
        self.drive.shell("focus", {"label": "main"})
        seen = len(self.drive.events())
        self.assertIsNone(self.drive.shell("choose_menu", {"id": f"focus_window:{label}"}))
        self.drive.shell("choose_menu", {"id": "standard:copy"})  # the window system's own item
        self.drive.shell("choose_menu", {"id": "find"})  # a marker: everything before it has run
        self.drive.wait_events("menu-event", 2)
        new = [(e["event"], e["payload"]) for e in self.drive.events()[seen:]]
        self.assertEqual([e for e in new if e[0] in ("menu-event", "focus-tab")], [("menu-event", "find")])
        self.assertEqual([w["label"] for w in self.drive.shell("windows") if w["focused"]], ["main"])

        # No focused window: a tab entry emits nothing.
        self.drive.shell("minimize", {"label": "main"})
        self.drive.shell("choose_menu", {"id": "focus_tab:t8"})
        self.drive.shell("choose_menu", {"id": "find"})
        self.drive.wait_events("menu-event", 3)
        self.assertEqual([e["payload"] for e in self.drive.events("focus-tab")], ["t7"])


# ------------------------------------------------------------------ real menu bars

WRAPPER = """#!/bin/sh
# Runs a window manager on the display xvfb-run made, tells the test where that display is, then
# runs the app in this process.
openbox --sm-disable </dev/null >/dev/null 2>&1 &
i=0
while [ $i -lt 200 ]; do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05; i=$((i + 1))
done
printf '%s\\n%s\\n' "$DISPLAY" "$XAUTHORITY" > "$CORVANE_TEST_DISPLAY_FILE"
exec "$CORVANE_REAL_EXECUTABLE" "$@"
"""


@requires.programs("xvfb-run", "openbox", "xprop", "xdotool")
class RealMenuBar(MenuTestCase):
    def setUp(self):
        wrapper_dir = tempfile.mkdtemp(prefix="corvane-menus-wrapper-")
        self.addCleanup(shutil.rmtree, wrapper_dir, ignore_errors=True)
        wrapper = os.path.join(wrapper_dir, "with-openbox")
        with open(wrapper, "w") as f:
            f.write(WRAPPER)
        os.chmod(wrapper, stat.S_IRWXU)
        self.display_file = os.path.join(wrapper_dir, "display")
        os.environ["CORVANE_TEST_DISPLAY_FILE"] = self.display_file
        self.addCleanup(os.environ.pop, "CORVANE_TEST_DISPLAY_FILE", None)
        self.start({"LANG": "en_US.UTF-8"}, gtk=True, executable=wrapper)
        with open(self.display_file) as f:
            display, xauthority = f.read().split("\n")[:2]
        self.x_env = dict(os.environ, DISPLAY=display, XAUTHORITY=xauthority)
        self.wait_for("document.getElementById('app').dataset.ready || null", "true", timeout=60)

    def eval(self, script):
        return self.drive.shell("eval", {"label": "main", "script": script})

    def wait_for(self, script, expected, timeout=20.0):
        done, value = poll_eval(self.drive, script, expected, timeout)
        if not done:
            self.fail(f"{script} gave {value!r}, expected {expected!r}")

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.x_env, capture_output=True, text=True, timeout=30,
                              check=True).stdout

    def press(self, keys):
        [window] = self.xdotool("search", "--name", "^Corvane Pro$").split()
        # On a busy machine the window manager may not manage the window yet and refuses to
        # activate it; ask again until the window is the active one.
        deadline = time.monotonic() + 60
        while True:
            done = subprocess.run(["xdotool", "windowactivate", "--sync", window], env=self.x_env,
                                  capture_output=True, text=True, timeout=30)
            active = subprocess.run(["xdotool", "getactivewindow"], env=self.x_env, capture_output=True,
                                    text=True, timeout=30).stdout.strip()
            if done.returncode == 0 and active == window:
                break
            if time.monotonic() > deadline:
                self.fail(f"window {window} never became active: {done.stderr.strip()} (active {active!r})")
            time.sleep(0.2)
        self.xdotool("key", "--clearmodifiers", keys)

    def test_main_window_has_a_menu_bar_whose_keys_yield_to_the_page(self):
        self.assertEqual([m["label"] for m in self.menu()], LANGUAGES["en"]["titles"])
        # The bar sits above the page, which is that much shorter than the window.
        [main] = [w for w in self.drive.shell("windows") if w["label"] == "main"]
        page_height = self.eval("window.innerHeight") * main["scale"]
        self.assertGreater(main["inner_h"] - page_height, 10)

        self.eval("window.__keys = []; document.addEventListener('keydown', (e) => {"
                  " if (e.ctrlKey && e.key !== 'Control' && e.key !== 'Shift') window.__keys.push(e.key);"
                  " if (window.__claim && e.ctrlKey && e.key === ',') e.preventDefault(); }); null")
        # A key the page leaves alone reaches the menu once the page has seen it.
        self.press("ctrl+comma")
        [event] = self.drive.wait_events("menu-event", 1)
        self.assertEqual(event["payload"], "settings")
        self.assertEqual(self.eval("window.__keys"), [","])

        # A key the page takes stays with the page.
        self.eval("window.__claim = true; null")
        self.press("ctrl+comma")
        self.wait_for("window.__keys.length", 2)
        self.press("ctrl+shift+f")  # a marker the page leaves alone
        events = self.drive.wait_events("menu-event", 2)
        self.assertEqual([e["payload"] for e in events], ["settings", "find"])


if __name__ == "__main__":
    unittest.main()
