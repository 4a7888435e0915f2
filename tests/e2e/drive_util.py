"""Helpers for end-to-end tests that run the real corvane executable through tools/drive.

Every test gets its own temporary root holding HOME, the XDG folders and the drive's state
directory, so nothing reads or writes the developer's own files and tests can run in parallel.
"""

import importlib.machinery
import importlib.util
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("CORVANE_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRIVE = os.path.join(SOURCE_DIR, "tools", "drive")
EXECUTABLE = os.environ.get("CORVANE_EXECUTABLE") or os.path.join(SOURCE_DIR, "build", "app", "corvane")


def load_drive():
    """tools/drive as a module, for the sub-commands it can run inside this process."""
    loader = importlib.machinery.SourceFileLoader("corvane_tools_drive", DRIVE)
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


DRIVE_MODULE = load_drive()

# Generous: the app has 150 s to become ready, and CI machines run many suites at once.
START_TIMEOUT = 180
REQUEST_TIMEOUT = 90


class CommandFailed(AssertionError):
    """A call or shell operation that the app answered with an error text."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text


def isolated_env(root):
    """The environment for an app confined to `root`: its own HOME, XDG folders and drive state."""
    env = dict(os.environ)
    home = os.path.join(root, "home")
    os.makedirs(home, mode=0o700, exist_ok=True)
    env["HOME"] = home
    env["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
    env["XDG_DATA_HOME"] = os.path.join(home, ".local", "share")
    env["XDG_CACHE_HOME"] = os.path.join(home, ".cache")
    env["XDG_STATE_HOME"] = os.path.join(home, ".local", "state")
    env["CORVANE_DRIVE_DIR"] = os.path.join(root, "drive")
    # The app's scratch folders land in the test's root too, and go with it.
    env["TMPDIR"] = os.path.join(root, "tmp")
    os.makedirs(env["TMPDIR"], mode=0o700, exist_ok=True)
    # A terminal pane's tmux session outlives the app by design; a private tmux server keeps it
    # away from the developer's own sessions and lets the test end it (`Drive.end_terminals`).
    env["TMUX_TMPDIR"] = os.path.join(root, "tmux")
    os.makedirs(env["TMUX_TMPDIR"], mode=0o700, exist_ok=True)
    env.pop("TMUX", None)
    env.pop("TMUX_PANE", None)
    env["CORVANE_EXECUTABLE"] = EXECUTABLE
    # The main page asks the update service when it opens; a test's app asks a closed port on
    # this machine, never the real service. Tests of the update notice point it elsewhere.
    env["CORVANE_UPDATE_ENDPOINT"] = "http://127.0.0.1:9/pro/latest.json"
    # No display: the app must pick its headless shell on its own where nothing says otherwise.
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "CORVANE_SHELL"):
        env.pop(name, None)
    # The developer's own SSH agent never signs for a test's app; a test that needs an agent
    # starts its own.
    env.pop("SSH_AUTH_SOCK", None)
    return env


def strip_newline(text):
    return text[:-1] if text.endswith("\n") else text


class Drive:
    """One app instance behind tools/drive, confined to a temporary root."""

    def __init__(self, root):
        self.root = root
        self.env = isolated_env(root)
        self.running = False

    def run(self, *argv, timeout=REQUEST_TIMEOUT):
        # What only asks the running instance runs here: a test polls the app thousands of times,
        # and an interpreter started for each question cost more processor time than the app.
        if argv and argv[0] in DRIVE_MODULE.IN_PROCESS:
            status, out, err = DRIVE_MODULE.run_captured(list(argv), self.env)
            return subprocess.CompletedProcess([DRIVE, *argv], status, out, err)
        return subprocess.run([DRIVE, *argv], env=self.env, cwd=self.root, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def start(self, *app_args, gtk=False):
        # The app's own readiness gets most of the wait: a real window with its web page can take
        # over a minute to come up on a machine busy with other tests, more than the driver's
        # default allows.
        argv = (["start", "--timeout", str(START_TIMEOUT - 30)] + (["--gtk"] if gtk else [])
                + (["--", *app_args] if app_args else []))
        done = self.run(*argv, timeout=START_TIMEOUT)
        if done.returncode != 0:
            raise AssertionError(f"tools/drive start failed ({done.returncode}):\n{done.stderr}")
        self.running = True

    def stop(self):
        """Ends the app by closing its input; returns tools/drive's CompletedProcess."""
        done = self.run("stop")
        self.running = False
        return done

    def end_terminals(self):
        """Ends the private tmux server, with every session the app's terminal panes left."""
        if shutil.which("tmux"):
            subprocess.run(["tmux", "kill-server"], env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=REQUEST_TIMEOUT)

    def _answer(self, done, what):
        if done.returncode == 0:
            return json.loads(done.stdout)
        if done.returncode == 1 and not done.stdout and not done.stderr.startswith("drive: "):
            raise CommandFailed(strip_newline(done.stderr))
        raise AssertionError(f"tools/drive {what} failed ({done.returncode}):\n{done.stderr}")

    def call(self, name, args=None, window=None):
        """The command's answer as a Python value; raises CommandFailed with the app's error text."""
        argv = ["call"] + (["-w", window] if window else []) + [name]
        if args is not None:
            argv.append(json.dumps(args))
        return self._answer(self.run(*argv), f"call {name}")

    def shell(self, op, args=None):
        argv = ["shell", op] + ([json.dumps(args)] if args is not None else [])
        return self._answer(self.run(*argv), f"shell {op}")

    def events(self, name=None):
        if self.running:
            # The app writes its events and its answers in order on one stream, which the driver
            # files in that order: once a question has come back, every event sent before it is
            # on file, also one sent before an answer that came another way (the agent bridge, a
            # peer) and that this test has already seen.
            self.run("shell", "--timeout", "10", "monitors")
        done = self.run("events", *([name] if name else []))
        if done.returncode != 0:
            raise AssertionError(f"tools/drive events failed ({done.returncode}):\n{done.stderr}")
        return [json.loads(line) for line in done.stdout.splitlines()]

    def wait_events(self, name, count, timeout=10.0, where=None):
        """Polls until at least `count` events named `name` (and for which `where(event)` holds,
        given one) are recorded, then returns them all."""
        deadline = time.monotonic() + timeout
        while True:
            found = [e for e in self.events(name) if where is None or where(e)]
            if len(found) >= count or time.monotonic() >= deadline:
                return found
            time.sleep(0.05)


class DriveTestCase(unittest.TestCase):
    """Starts a fresh app for every test (with APP_ARGS) and stops it afterwards.

    Stopping is checked too: the app must leave on end of input, by itself and with status 0.
    """

    APP_ARGS = ()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        self.addCleanup(self.drive.end_terminals)
        self.drive.start(*self.APP_ARGS)

    def tearDown(self):
        if not self.drive.running:
            return
        done = self.drive.stop()
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""),
                         "tools/drive stop: the app did not end cleanly on end of input")

    def assertFails(self, text, name, args=None, window=None):
        """Asserts that calling `name` fails with exactly `text`."""
        with self.assertRaises(CommandFailed) as failure:
            self.drive.call(name, args, window=window)
        self.assertEqual(failure.exception.text, text)

    def failure_text(self, name, args=None, window=None):
        with self.assertRaises(CommandFailed) as failure:
            self.drive.call(name, args, window=window)
        return failure.exception.text


class AppChecks:
    """For a test case that starts its own app as `self.drive`: `stop` (a clean-up) checks that the
    app ended with status 0, and `fails` gives the error text of a command that must fail."""

    def stop(self):
        if self.drive.running:
            done = self.drive.stop()
            self.assertEqual(done.returncode, 0, done.stderr)

    def fails(self, name, args):
        with self.assertRaises(CommandFailed) as failure:
            self.drive.call(name, args)
        return failure.exception.text


class MainPageWaits:
    """For a test case whose `self.drive` runs a window: scripts on its main page, and waits for a
    script to answer something true (a script that fails while the page is still loading counts
    as not yet)."""

    PAGE_WAIT = 90.0

    def eval(self, script):
        return self.drive.shell("eval", {"label": "main", "script": script})

    def wait_until(self, script, what, timeout=None):
        deadline = time.monotonic() + (self.PAGE_WAIT if timeout is None else timeout)
        value = None
        while time.monotonic() < deadline:
            try:
                value = self.eval(script)
            except CommandFailed:
                value = None
            if value:
                return value
            time.sleep(0.2)
        self.fail(f"timed out waiting for {what} (last value {value!r})")

    def open_folder_in_window(self, folder):
        """Once the page is ready, opens `folder` through the menu's "Open Folder" and its
        dialog, and waits for the sidebar to show it."""
        self.wait_until("document.getElementById('app') && document.getElementById('app').dataset.ready", "the page")
        self.drive.shell("dialog_answer", {"paths": [folder]})
        self.drive.shell("choose_menu", {"id": "open_folder"})
        self.wait_until(f"((document.querySelector('.sidebar-title') || {{}}).title || '').includes({json.dumps(folder)})",
                        "the workspace")


def poll_eval(drive, script, expected, timeout, label="main"):
    """Evaluates `script` in a window's page until it gives `expected` or `timeout` seconds pass.
    Returns whether it did and the last value seen (None while the page could not answer)."""
    deadline = time.monotonic() + timeout
    value = None
    while time.monotonic() < deadline:
        try:
            value = drive.shell("eval", {"label": label, "script": script})
        except CommandFailed:
            value = None
        if value == expected:
            return True, value
        time.sleep(0.2)
    return False, value


def pointer_offset(eval_script, move, x, y, timeout=30.0, event="pointermove"):
    """How far the page's viewport corner lies from the point (x, y) of whatever `move` moves the
    real pointer in (the screen, or a window). The pointer is moved off the point and back; only a
    reading taken after the second move counts, since on a busy machine the page may still be
    handling the first one when it is asked, which would put the answer a few pixels off."""
    eval_script(f"window.__pointerSeen = null; if (!window.__pointerWatch) {{ window.__pointerWatch = true;"
                f" addEventListener('{event}', e => {{ window.__pointerSeen = [e.clientX, e.clientY]; }}, true); }}"
                " null")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        first = _seen_after(eval_script, lambda: move(x - 3, y - 3), deadline)
        second = _seen_after(eval_script, lambda: move(x, y), deadline)
        if first and second and (second[0] - first[0], second[1] - first[1]) == (3, 3):
            return x - second[0], y - second[1]
    raise AssertionError(f"the page never saw the pointer at ({x}, {y})")


def _seen_after(eval_script, move, deadline):
    """The position the page reports for the first pointer event after `move`, or None."""
    eval_script("window.__pointerSeen = null; null")
    move()
    while time.monotonic() < deadline:
        try:
            seen = eval_script("window.__pointerSeen")
        except CommandFailed:
            seen = None
        if seen:
            return seen
        time.sleep(0.1)
    return None
