"""End-to-end checks of the application frame's notices and small windows in real GTK windows:
notices from another window inside the window and at the desktop's notification daemon (dunst on
a private session bus) under the person's settings, the tray card's auto-hide and the aside
window's reminder and Escape."""

import os
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import frame_settings_test as frame  # noqa: E402
from drive_util import EXECUTABLE, Drive  # noqa: E402
import requires  # noqa: E402

FrameTestCase = frame.FrameTestCase

NOTICE_TOOLS = ("xvfb-run", "dbus-run-session", "dbus-monitor", "dunst", "gdbus")


@requires.programs(*NOTICE_TOOLS)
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


class TrayCardAndAside(FrameTestCase):
    def test_tray_card_hides_itself_and_restarts_on_being_shown(self):
        self.start()
        self.drive.shell("tray_click", {"button": "left"})
        self.wait_until(lambda: self.windows().get("tray-popover", {}).get("visible"), "the card shown", timeout=60)
        self.wait_for("document.getElementById('app').dataset.ready || null", "true", label="tray-popover", timeout=60)
        # The recorder answers although the meeting monitor is not in this build: the card offers
        # its button.
        self.wait_for("[document.getElementById('tray-state').textContent, document.getElementById('tray-record').hidden]",
                      ["Ready to record a voice memo", False], label="tray-popover")
        self.shot("tray-card", label="tray-popover")
        # "corvane:tray-shown" starts the ten seconds over: the card is still up well after the
        # first ten seconds would have ended, and then goes by itself.
        # (A lower bound only: a loaded machine makes the hiding later, never earlier.)
        self.eval("(() => { window.__corvane_emit('corvane:tray-shown', null); return true; })()", label="tray-popover")
        restarted_at = time.monotonic()
        self.wait_until(lambda: not self.windows()["tray-popover"]["visible"], "the card hidden by itself", timeout=60)
        self.assertGreaterEqual(time.monotonic() - restarted_at, 9.0)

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
        # The page tells the main windows before it asks to be hidden: opening it again before
        # the hide has come would be undone by it.
        self.wait_until(lambda: not self.windows()["aside"]["visible"], "the aside window hidden")
        self.drive.call("open_aside_window")
        self.wait_until(lambda: self.windows()["aside"]["visible"], "the aside window back")
        self.eval("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})), true", label="aside")
        self.wait_until(lambda: "aside" not in self.windows(), "the aside window destroyed", timeout=60)
        self.assertTrue(self.drive.wait_events("aside:dismissed", 1))
        self.wait_for("!!document.querySelector('.aside-reminder')", False)


if __name__ == "__main__":
    unittest.main()
