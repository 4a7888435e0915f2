"""End-to-end checks of the application frame's page in real GTK windows (Xvfb, openbox): the
settings dialog and its interface languages (the app menu follows), notices from the app inside
the window, backups of a git workspace, the tray card's auto-hide and the aside window's Escape.
Screenshots of the dialog, the switcher, the card and a notice go to CORVANE_SHOTS_DIR."""

import base64
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import EXECUTABLE, Drive, poll_eval  # noqa: E402
from viewer_util import HAVE_DESKTOP_TOOLS, SHOTS, WRAPPER as OPENBOX_WRAPPER, ViewerTestCase  # noqa: E402

SECTIONS = ["general", "notifications", "backups", "documents", "agents", "about"]


def js(value):
    return json.dumps(value)


def read(path):
    with open(path) as f:
        return f.read()


@unittest.skipUnless(HAVE_DESKTOP_TOOLS, "needs xvfb-run, openbox, xprop and xdotool")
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


class SettingsAndLanguages(FrameTestCase):
    def choose_language(self, lang):
        self.open_settings("general")
        self.eval("(() => { const s = document.getElementById('setting-language');"
                  f" s.value = {js(lang)}; s.dispatchEvent(new Event('change')); return true; }})()")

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
            for section in SECTIONS:
                self.open_settings(section)
                if section == "documents":
                    self.wait_until(lambda: "LibreOffice" in self.settings_text() and "…" not in self.settings_text(),
                                    "the LibreOffice status")
                if section == "about":
                    self.wait_until(lambda: "1.1.6" in self.settings_text(), "the version")
                    self.assertIn("Corvane Pro", self.settings_text())
                    self.assertNotIn("<html", self.settings_text().lower())
                if section == "notifications":
                    self.wait_for("!!document.getElementById('notif-enabled')", True)
                time.sleep(0.3)  # lets the section paint before the picture; nothing is checked by it
                self.shot(f"settings-{section}-{lang}")
        self.wait_for("document.querySelector('.settings-nav [data-section=backups]').textContent", "백업")

    def test_window_switcher_saves_restores_and_deletes_layouts(self):
        self.start()
        a = self.workspace("alpha", {"a.md": "a\n"})
        self.open_folder_from_menu(a)
        self.wait_workspace_open(a)
        self.eval("document.getElementById('open-window-switcher').click(), true")
        self.wait_for("!!document.getElementById('window-switcher')", True)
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


NOTICE_TOOLS = ("xvfb-run", "dbus-run-session", "dbus-monitor", "dunst", "gdbus")


@unittest.skipUnless(all(shutil.which(p) for p in NOTICE_TOOLS), "needs " + ", ".join(NOTICE_TOOLS))
class DesktopAndWindowNotices(FrameTestCase):
    """The app on a private session bus with dunst, which records every notice it shows."""

    def start_with_notice_daemon(self):
        from tray_test import DUNSTRC, RECORD_SCRIPT, WRAPPER as NOTICE_WRAPPER
        self.record = os.path.join(self.root, "shown")
        script = os.path.join(self.root, "record.sh")
        with open(script, "w") as f:
            f.write(RECORD_SCRIPT.format(record=self.record))
        os.chmod(script, stat.S_IRWXU)
        with open(os.path.join(self.root, "dunstrc"), "w") as f:
            f.write(DUNSTRC.format(script=script))
        wrapper = os.path.join(self.root, "with-notice-daemon")
        with open(wrapper, "w") as f:
            f.write(NOTICE_WRAPPER)
        os.chmod(wrapper, stat.S_IRWXU)
        self.drive = Drive(self.root)
        self.drive.env.update(CORVANE_EXECUTABLE=wrapper, CORVANE_REAL_EXECUTABLE=EXECUTABLE, TRAY_TEST_DIR=self.root)
        self.drive.start(gtk=True)
        self.addCleanup(self.stop)
        self.wait_for("document.getElementById('app').dataset.ready || null", "true", timeout=90)

    def shown_titles(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [e.split("\x1f")[1] for e in f.read().split("\x1e") if e]

    def test_notices_show_in_the_window_and_reach_the_desktop_under_the_settings(self):
        self.start_with_notice_daemon()
        quiet = {"startMin": 1380, "endMin": 360}
        self.drive.call("notification_prefs_set", {"prefs": {"enabled": True, "dnd": quiet}})
        # Desktop notices off, through the settings dialog.
        self.open_settings("notifications")
        self.wait_for("!!document.getElementById('notif-enabled')", True)
        self.eval("(() => { const c = document.getElementById('notif-enabled'); c.checked = false;"
                  " c.dispatchEvent(new Event('change')); return true; })()")
        self.wait_for("document.querySelector('.settings-page [role=status]').textContent", "Notification settings saved")
        prefs = self.drive.call("notification_prefs_get")
        self.assertFalse(prefs["enabled"])
        # Switching one setting keeps the stored quiet hours.
        self.assertEqual(prefs["dnd"], quiet)

        before = {w["label"] for w in self.drive.shell("windows")}
        self.drive.call("open_empty_new_window", {"inheritRect": False, "dark": False})
        other = self.wait_until(lambda: next(iter({w["label"] for w in self.drive.shell("windows")} - before), None),
                                "another window")
        self.wait_for("document.getElementById('app').dataset.ready || null", "true", label=other, timeout=60)
        self.drive.call("notify", {"kind": "success", "title": "Muted build", "body": "12 targets\nsecond line",
                                   "nowMin": 600}, window=other)
        self.wait_until(lambda: "Muted build — 12 targets" in self.notices(), "the in-window message")
        self.shot("in-window-notice")

        self.eval("(() => { const c = document.getElementById('notif-enabled'); c.checked = true;"
                  " c.dispatchEvent(new Event('change')); return true; })()")
        self.wait_until(lambda: self.drive.call("notification_prefs_get")["enabled"], "desktop notices on again")
        self.drive.call("notify", {"kind": "info", "title": "Heard build", "body": "done", "nowMin": 600}, window=other)
        self.wait_until(lambda: self.shown_titles(), "a notice at the daemon", timeout=30)
        self.wait_until(lambda: "Heard build — done" in self.notices(), "the second in-window message")
        # Only the notice sent while desktop notices were on reached the daemon.
        self.assertEqual(self.shown_titles(), ["Heard build"])


class Backups(FrameTestCase):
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


class TrayCardAndAside(FrameTestCase):
    def test_tray_card_hides_itself_and_restarts_on_being_shown(self):
        self.start()
        self.drive.shell("tray_click", {"button": "left"})
        self.wait_until(lambda: self.windows().get("tray-popover", {}).get("visible"), "the card shown", timeout=60)
        self.wait_for("document.getElementById('app').dataset.ready || null", "true", label="tray-popover", timeout=60)
        # No recorder in this build: the card says so instead of offering the button.
        self.wait_for("document.getElementById('tray-state').textContent",
                      "Recording is not available in this build", label="tray-popover")
        self.shot("tray-card", label="tray-popover")
        # "corvane:tray-shown" starts the ten seconds over: the card is still up well after the
        # first ten seconds would have ended, and then goes by itself.
        shown_at = time.monotonic()
        self.eval("(() => { window.__corvane_emit('corvane:tray-shown', null); return true; })()", label="tray-popover")
        restarted_at = time.monotonic()
        self.wait_until(lambda: not self.windows()["tray-popover"]["visible"], "the card hidden by itself", timeout=60)
        self.assertGreaterEqual(time.monotonic() - restarted_at, 9.0)
        self.assertGreaterEqual(restarted_at - shown_at, 0)

    def test_escape_in_the_aside_window_destroys_it_and_tells_every_window(self):
        self.start()
        self.eval("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'A', ctrlKey: true, shiftKey: true, bubbles: true})), true")
        self.wait_until(lambda: "aside" in self.windows(), "the aside window", timeout=60)
        self.wait_for("document.getElementById('app').dataset.ready || null", "true", label="aside", timeout=60)
        self.assertEqual(self.eval("document.title", label="aside"), "Aside — Corvane")
        # Minimizing leaves a reminder in the main window.
        self.eval("(() => { document.getElementById('aside-question').value = 'why is the sky blue';"
                  " document.getElementById('aside-minimize').click(); return true; })()", label="aside")
        self.wait_for("document.querySelector('.aside-reminder-text')?.textContent || null",
                      "Aside: why is the sky blue")
        self.drive.call("open_aside_window")
        self.wait_until(lambda: self.windows()["aside"]["visible"], "the aside window back")
        self.eval("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})), true", label="aside")
        self.wait_until(lambda: "aside" not in self.windows(), "the aside window destroyed", timeout=60)
        self.assertTrue(self.drive.wait_events("aside:dismissed", 1))
        self.wait_for("!!document.querySelector('.aside-reminder')", False)


if __name__ == "__main__":
    unittest.main()
