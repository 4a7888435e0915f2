#!/usr/bin/env python3
"""Runs a few end-to-end cases against the AddressSanitizer + UBSan build of the app and fails on
any report that came from our own processes.

    CORVANE_EXECUTABLE=build-asan/app/corvane tests/sanitize/real_app_check.py [CASE...]

A CASE is a unittest name under tests/e2e ("viewer_open_test.DesktopPaths"); without one the
default set below runs: agents' bridge requests against the headless app, and a real GTK window
(under Xvfb) opening a folder and documents in tabs. The cases themselves check that the app
ends with status 0 on end of input, so a leak found at exit (LeakSanitizer's status 23) fails
the case that caused it. Every sanitized process writes its report into a folder of its own
(ASAN_OPTIONS log_path), because the cases delete the app's stderr with their temporary root;
any report left there fails the run and is printed whole.

Only our processes carry the sanitizers: WebKit's web and network processes are the system's own
build, so what they do is neither checked nor reported here.
"""

import glob
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
E2E = os.path.join(SOURCE_DIR, "tests", "e2e")

DEFAULT_CASES = [
    # Headless: token line, request lines, file writes with backups, events.
    "bridge_kinds_a_test.BridgeKindsTest.test_apply_edit_backs_up_keeps_the_mode_and_announces",
    "bridge_kinds_a_test.BridgeKindsTest.test_tree_and_file_listing",
    # A real window: folder chooser answer, tree, a Markdown tab rendered, a missing path noticed.
    "viewer_open_test.DesktopPaths",
    # Page scripts run as async functions with their arguments (the driver's token) in a real window.
    "shell_plugins_test.ShellPluginsTest.test_queued_answers_reach_the_page",
]


def sanitizer_env(reports):
    """The environment scripts/test gives a sanitized run, with every report written to `reports`."""
    supp = HERE
    env = dict(os.environ)

    def extend(name, own):
        # What the caller's environment already says comes last, so it wins.
        env[name] = own + (":" + env[name] if env.get(name) else "")

    # asan-corvane.options: what the app's own process needs besides (scripts/test says why).
    extend("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0:"
           "include_if_exists=%s/asan-%%b.options:log_path=%s" % (supp, os.path.join(reports, "asan")))
    extend("LSAN_OPTIONS", "suppressions=%s/lsan.supp:print_suppressions=0" % supp)
    extend("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:suppressions=%s/ubsan.supp:log_path=%s"
           % (supp, os.path.join(reports, "ubsan")))
    # GObjects from glib's own slice allocator sit inside big blocks that stay reachable, so a
    # window, widget or dialog we never unref would not count as a leak; from malloc it does.
    env["G_SLICE"] = "always-malloc"
    env["CORVANE_SOURCE_DIR"] = SOURCE_DIR
    return env


def main(argv):
    executable = os.environ.get("CORVANE_EXECUTABLE")
    if not executable or not os.access(executable, os.X_OK):
        sys.stderr.write("real_app_check: CORVANE_EXECUTABLE must name the sanitized corvane executable\n")
        return 2
    cases = argv or DEFAULT_CASES
    failed = False
    with tempfile.TemporaryDirectory(prefix="corvane-sanitize-") as reports:
        env = sanitizer_env(reports)
        for case in cases:
            started = time.monotonic()
            done = subprocess.run([sys.executable, "-m", "unittest", "-v", case], cwd=E2E, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True)
            print("%s: %s in %.0f s" % (case, "passed" if done.returncode == 0 else "FAILED",
                                        time.monotonic() - started), flush=True)
            if done.returncode != 0:
                failed = True
                sys.stdout.write(done.stdout + done.stderr)
            found = sorted(glob.glob(os.path.join(reports, "*")))
            for path in found:
                failed = True
                with open(path, encoding="utf-8", errors="replace") as f:
                    print("---- sanitizer report after %s (%s)\n%s" % (case, os.path.basename(path), f.read()))
                os.remove(path)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
