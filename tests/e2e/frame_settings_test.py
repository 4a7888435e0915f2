"""End-to-end checks of the application frame's page in real GTK windows (Xvfb, openbox): the
settings dialog and its interface languages (the app menu follows), the window switcher's
layouts and backups of a git workspace. Screenshots of the dialog's sections and the switcher go
to CORVANE_SHOTS_DIR."""

import base64
import json
import os
import re
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from docs_fixtures import long_pdf  # noqa: E402
from drive_util import poll_eval  # noqa: E402
from viewer_util import SHOTS, ViewerTestCase, needs_desktop_tools  # noqa: E402

SECTIONS = ["general", "notifications", "backups", "documents", "tools", "agents", "about"]


def js(value):
    return json.dumps(value)


def read(path):
    with open(path) as f:
        return f.read()


@needs_desktop_tools
class FrameTestCase(ViewerTestCase):
    def shot(self, name, label="main"):
        os.makedirs(SHOTS, exist_ok=True)
        png = base64.b64decode(self.drive.shell("snapshot", {"label": label}))
        path = os.path.join(SHOTS, f"{name}.png")
        with open(path, "wb") as f:
            f.write(png)
        return path

    def open_settings(self, section="general"):
        if not self.eval("!!document.getElementById('settings-dialog')"):
            self.choose("settings")
        self.wait_for("!!document.getElementById('settings-dialog')", True)
        self.eval(f"document.querySelector('.settings-nav [data-section={js(section)}]').click(), true")
        self.wait_for("document.querySelector('.settings-page').dataset.section", section)

    def settings_text(self):
        return self.eval("document.querySelector('.settings-page').innerText")

    def windows(self):
        return {w["label"]: w for w in self.drive.shell("windows")}

    def choose_language(self, lang):
        self.open_settings("general")
        self.eval("(() => { const s = document.getElementById('setting-language');"
                  f" s.value = {js(lang)}; s.dispatchEvent(new Event('change')); return true; }})()")

    def frames(self):
        """Two frames, so a picture shows what was just drawn."""
        self.drive.shell("eval", {"label": "main", "async": True, "script":
                         "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"})


class SettingsAndLanguages(FrameTestCase):
    def quit_label(self):
        return self.drive.shell("menu")[0]["items"][-1].get("label")

    def test_japanese_reaches_the_menu_and_the_page(self):
        self.start()
        self.choose_language("ja")
        self.wait_until(lambda: any(i.get("label") == "Corvane Pro を終了" for i in self.all_menu_items()),
                        "the app menu in Japanese")
        self.wait_for("document.querySelector('.settings-nav [data-section=general]').textContent", "一般")
        self.assertEqual(self.eval("document.documentElement.lang"), "ja")
        self.assertEqual(self.eval("document.getElementById('open-window-switcher').textContent"), "ウィンドウ…")
        # Back to English, through the same setting.
        self.choose_language("en")
        self.wait_until(lambda: any(i.get("label") == "Quit Corvane Pro" for i in self.all_menu_items()),
                        "the app menu in English")
        self.wait_for("document.querySelector('.settings-nav [data-section=general]').textContent", "General")

    def all_menu_items(self):
        out = []

        def walk(items):
            for item in items:
                out.append(item)
                walk(item.get("items", []))
        walk(self.drive.shell("menu"))
        return out

    def test_sections_in_english_and_korean(self):
        self.start()
        for lang in ("en", "ko"):
            self.choose_language(lang)
            if lang == "en":
                self.wait_for("document.getElementById('start-open-folder')?.textContent", "Open Folder…")
            for section in SECTIONS:
                self.open_settings(section)
                if section == "documents":
                    self.wait_until(lambda: "LibreOffice" in self.settings_text() and "…" not in self.settings_text(),
                                    "the LibreOffice status")
                if section == "about":
                    self.wait_until(lambda: "1.1.6" in self.settings_text(), "the version")
                    self.assertIn("Corvane Pro", self.settings_text())
                    self.assertNotIn("<html", self.settings_text().lower())
                    # The licences of what the pages carry: pdf.js and the editor among them.
                    licences = self.wait_until(
                        lambda: self.drive.shell("eval", {"label": "main", "script":
                                                          "document.querySelector('.about-licences')?.textContent || null"}),
                        "the licence texts")
                    for package in ("pdfjs-dist", "@codemirror/view", "dompurify"):
                        self.assertRegex(licences, rf"(?m)^{re.escape(package)} \S+ — ", package)
                if section == "tools":
                    self.wait_for("document.querySelectorAll('.tool-row').length", 19, timeout=90)
                    self.wait_for("document.getElementById('tools-install-selected').textContent",
                                  {"en": "Install selected", "ko": "선택한 도구 설치"}[lang])
                if section == "notifications":
                    self.wait_for("!!document.getElementById('notif-enabled')", True)
                # Two frames, so the picture shows the section drawn.
                self.drive.shell("eval", {"label": "main", "async": True, "script":
                                 "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"})
                self.shot(f"settings-{section}-{lang}")
        self.wait_for("document.querySelector('.settings-nav [data-section=backups]').textContent", "백업")
        # The viewer's own texts behind the dialog follow as well: the start page and the status line.
        self.wait_for("document.getElementById('start-open-folder')?.textContent", "폴더 열기…")
        self.wait_for("document.querySelector('.start-section')?.textContent", "최근 항목")
        self.wait_for("document.querySelector('.status-workspace')?.textContent", "워크스페이스 없음")

    def test_window_switcher_saves_restores_and_deletes_layouts(self):
        self.start()
        a = self.workspace("alpha", {"a.md": "a\n"})
        self.open_folder_from_menu(a)
        self.wait_workspace_open(a)
        self.eval("document.getElementById('open-window-switcher').click(), true")
        # The switcher fills itself once the app has listed the windows and layouts.
        self.wait_for("!!document.querySelector('#window-switcher .switcher-save-button')", True)
        # An empty name is refused with the command's own text.
        self.eval("document.querySelector('.switcher-save-button').click(), true")
        self.wait_for("document.querySelector('#window-switcher > .switcher-error[role=alert]').textContent",
                      "name cannot be empty")
        self.eval("(() => { const i = document.querySelector('.switcher-name'); i.value = 'Desk';"
                  " document.querySelector('.switcher-save-button').click(); return true; })()")
        self.wait_for("[...document.querySelectorAll('.switcher-layout')].map(l => l.dataset.name)", ["Desk"])
        self.assertIn("Desk", [l["name"] for l in self.drive.call("list_window_layouts")])
        self.shot("window-switcher")
        self.drive.shell("set_geometry", {"label": "main", "x": 300, "y": 200})
        self.eval("document.querySelector('.switcher-layout[data-name=Desk] .switcher-restore').click(), true")
        saved = next(l for l in self.drive.call("list_window_layouts") if l["name"] == "Desk")["windows"][0]
        self.wait_until(lambda: abs(self.windows()["main"]["outer_x"] - saved["outer_x"]) <= 60, "main back at its frame")
        self.eval("document.querySelector('.switcher-layout[data-name=Desk] .switcher-delete').click(), true")
        self.wait_for("document.querySelectorAll('.switcher-layout').length", 0)
        self.assertNotIn("Desk", [l["name"] for l in self.drive.call("list_window_layouts")])

    def test_panels_and_menu_names_follow_korean(self):
        self.start()
        self.drive.shell("set_geometry", {"label": "main", "x": 20, "y": 20, "width": 1100, "height": 760})
        ws = self.workspace("panels", {"notes.md": "# Notes\n"})
        self.open_folder_from_menu(ws)
        self.wait_workspace_open(ws)
        self.choose_language("ko")
        self.wait_for("document.querySelector('.settings-nav [data-section=general]').textContent", "일반")
        self.eval("document.querySelector('.panel-dialog-host .dock-close').click(), true")
        self.wait_for("!!document.getElementById('settings-dialog')", False)
        # Panels opened in Korean.
        self.eval("window.__corvane_emit('menu-event', 'toggle_terminal'); null")
        self.wait_for("document.querySelector('#terminal-panel .terminal-run')?.textContent", "실행…")
        self.wait_for("document.querySelector('#terminal-panel .terminal-tab')?.textContent.startsWith('터미널 1')", True)
        self.wait_for("document.querySelector('.dock-title[data-panel=TerminalPanel]')?.textContent", "터미널")
        self.eval("window.__corvane_emit('menu-event', 'toggle_chat'); null")
        self.wait_for("document.getElementById('chat-send')?.textContent", "보내기")
        self.wait_for("document.getElementById('chat-input').placeholder",
                      "무엇이든 물어보세요 — Enter로 보내고 Shift+Enter로 줄을 바꿉니다")
        self.frames()
        self.shot("panels-terminal-chat-ko")
        self.eval("window.__corvane_emit('menu-event', 'toggle_paint'); null")
        self.wait_for("document.querySelector('.paint-done')?.textContent", "완료")
        self.assertEqual(self.eval("document.querySelector('.paint-clear').title"), "그림 지우기")
        self.frames()
        self.shot("panels-paint-ko")
        # A menu item this build does not have is named in the notice as the Korean menu names it.
        self.choose("open_tutorials")
        self.wait_until(lambda: "인터랙티브 튜토리얼: 이 빌드에서는 사용할 수 없습니다" in self.notices(),
                        "the notice with the item's Korean name")
        self.shot("panels-notice-ko")
        # Back to English: the open panels follow in place, without being opened again.
        send = self.eval("(window.__sendButton = document.getElementById('chat-send'), true)")
        self.assertTrue(send)
        self.choose_language("en")
        self.wait_for("document.getElementById('chat-send')?.textContent", "Send")
        self.assertTrue(self.eval("window.__sendButton === document.getElementById('chat-send')"))
        self.wait_for("document.querySelector('#terminal-panel .terminal-run')?.textContent", "Run…")
        self.wait_for("document.querySelector('.paint-done')?.textContent", "Done")


class DocumentViewsInKorean(FrameTestCase):
    """A PDF and an archive open in tabs while the language changes: their own texts follow in
    place, the views are not mounted again."""

    def view_of(self, kind):
        return f"document.querySelector('.cv-view[data-kind={kind}], .cv-view[data-document={kind}]')"

    def test_open_document_views_follow_the_language(self):
        self.start()
        self.drive.shell("set_geometry", {"label": "main", "x": 20, "y": 20, "width": 1280, "height": 760})
        archive = os.path.join(self.root, "bundle.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("docs/a.txt", "alpha\n")
            z.writestr("b.txt", "beta beta\n")
        with open(archive, "rb") as f:
            ws = self.workspace("views", {"report.pdf": long_pdf(3), "bundle.zip": f.read()})
        self.open_folder_from_menu(ws)
        self.wait_workspace_open(ws)
        pdf, zip_ = self.view_of("pdf"), self.view_of("archive")
        self.drive.shell("open_urls", {"urls": ["file://" + os.path.join(ws, "report.pdf")]})
        self.wait_for(f"{pdf}?.dataset.pages ?? null", "3", timeout=90)
        fit = f"{pdf}.querySelector('.cv-pdf-bar button:nth-child(3)')"
        self.assertEqual(self.eval(f"{fit}.textContent"), "Fit width")
        # The very nodes on the page before the switch are checked after it.
        self.eval(f"(window.__fit = {fit}, window.__pdfView = {pdf}, true)")
        self.drive.shell("open_urls", {"urls": ["file://" + os.path.join(ws, "bundle.zip")]})
        self.wait_for(f"{zip_}?.dataset.ready ?? null", "true", timeout=90)
        self.assertEqual(self.eval(f"{zip_}.querySelector('.cv-archive-extract').textContent"), "Extract all")
        self.assertEqual(self.eval(f"{zip_}.querySelector('.cv-archive-summary').textContent"), "2 files, 16 bytes")

        self.choose_language("ko")
        self.wait_for("document.querySelector('.settings-nav [data-section=general]').textContent", "일반")
        self.eval("document.querySelector('.panel-dialog-host .dock-close').click(), true")
        self.wait_for("!!document.getElementById('settings-dialog')", False)
        self.wait_for(f"{zip_}.querySelector('.cv-archive-extract').textContent", "모두 풀기")
        self.assertEqual(self.eval(f"[...{zip_}.querySelectorAll('th')].map(h => h.textContent)"), ["이름", "크기"])
        self.assertEqual(self.eval(f"{zip_}.querySelector('.cv-archive-summary').textContent"), "파일 2개, 16바이트")
        # The PDF's tab, in the background during the switch, shows its toolbar in Korean.
        self.assertEqual(self.eval("window.__fit.textContent"), "너비 맞춤")
        self.assertEqual(self.eval("window.__fit.title"), "페이지 너비에 맞추기")
        self.assertEqual(self.eval(f"{pdf}.querySelector('.cv-pdf-find').placeholder"), "문서에서 찾기")
        self.assertTrue(self.eval(f"window.__pdfView === {pdf} && window.__fit.isConnected"))
        self.assertEqual(self.eval(f"{pdf}.dataset.pages"), "3")

        # Both views side by side, for the picture.
        self.eval("document.querySelector('.mode-button[data-mode=dual]').click(), true")
        self.wait_for("document.querySelector('.panes').classList.contains('dual')", True)
        self.wait_for(f"[...document.querySelectorAll('.pane:not([hidden]) .pane-view:not([hidden]) .cv-view')]"
                      ".map(v => v.dataset.kind === 'pdf' ? 'pdf' : v.dataset.document).sort().join(' ')", "archive pdf")
        self.frames()
        self.shot("views-pdf-archive-ko")

        self.choose_language("en")
        self.wait_for(f"{zip_}.querySelector('.cv-archive-extract').textContent", "Extract all")
        self.assertEqual(self.eval("window.__fit.textContent"), "Fit width")



class Backups(FrameTestCase):
    def test_turning_backups_on_without_a_git_identity_says_what_is_missing(self):
        self.start()
        ws = self.workspace("plain", {"doc.md": "first\n"})
        subprocess.run(["git", "init", "-q"], cwd=ws, check=True)
        # Git may not guess a name or address from the machine: as for a new person, it has none.
        subprocess.run(["git", "config", "user.useConfigOnly", "true"], cwd=ws, check=True)
        self.open_folder_from_menu(ws)
        self.wait_workspace_open(ws)
        self.open_settings("backups")
        self.wait_for("!!document.getElementById('backup-enable')", True)
        self.eval("document.getElementById('backup-enable').click(), true")
        ok, text = poll_eval(self.drive, "document.querySelector('.backup-identity-commands')?.textContent || null",
                             'git config --global user.name "Your Name"\ngit config --global user.email "you@example.com"', 45)
        self.assertTrue(ok, self.settings_text())
        message = self.eval("document.querySelector('.backups ~ .settings-error')?.firstChild?.textContent || null")
        self.assertEqual(message, "Git does not know your e-mail address yet. Snapshots are saved under your own name"
                                  " and e-mail address: set them once in a terminal, then try again.")
        self.assertNotIn("Author identity unknown", self.settings_text())
        self.shot("backups-no-git-identity")

    def test_backups_snapshot_and_two_click_restore(self):
        self.start()
        ws = self.workspace("repo", {"doc.md": "first\n"})
        git = ["git"]
        subprocess.run(git + ["init", "-q"], cwd=ws, check=True)
        # Snapshots are commits: the repository has the person's identity, as a real one would.
        subprocess.run(git + ["config", "user.name", "Test Person"], cwd=ws, check=True)
        subprocess.run(git + ["config", "user.email", "person@example.org"], cwd=ws, check=True)
        subprocess.run(git + ["add", "."], cwd=ws, check=True)
        subprocess.run(git + ["commit", "-q", "-m", "start"], cwd=ws, check=True)
        self.open_folder_from_menu(ws)
        self.wait_workspace_open(ws)
        self.open_settings("backups")
        self.wait_for("!!document.getElementById('backup-enable')", True)
        self.eval("document.getElementById('backup-enable').click(), true")
        ok, _ = poll_eval(self.drive, "!!document.getElementById('backup-take')", True, 45)
        self.assertTrue(ok, self.settings_text())
        with open(os.path.join(ws, "doc.md"), "w") as f:
            f.write("second\n")
        self.eval("document.getElementById('backup-take').click(), true")
        manual = self.wait_until(
            lambda: self.eval("[...document.querySelectorAll('.backup-item')].find(i => i.querySelector('.backup-label')"
                              ".textContent === 'manual snapshot')?.dataset.sha || null"), "the manual snapshot listed")
        self.assertGreaterEqual(self.eval("Number(document.querySelector('.backup-state').dataset.count)"), 1)

        with open(os.path.join(ws, "doc.md"), "w") as f:
            f.write("changed later\n")
        restore = f"document.querySelector('.backup-item[data-sha={js(manual)}] .backup-restore')"
        self.eval(f"{restore}.click(), true")
        # One click only arms it: nothing is restored yet.
        self.wait_for(f"{restore}.classList.contains('armed')", True)
        with open(os.path.join(ws, "doc.md")) as f:
            self.assertEqual(f.read(), "changed later\n")
        self.eval(f"{restore}.click(), true")
        self.wait_until(lambda: read(os.path.join(ws, "doc.md")) == "second\n", "the file restored")
        self.wait_for("document.querySelector('.settings-page .settings-status[role=status]').textContent",
                      "Restored the snapshot")


if __name__ == "__main__":
    unittest.main()
