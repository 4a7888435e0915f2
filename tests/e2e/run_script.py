#!/usr/bin/env python3
"""Runs one end-to-end script the way ctest does (`run_script.py tests/e2e/NAME_test.py`) and ends
with one line that counts its cases: how many ran, how many skipped and why. A script that leaves
a process behind fails, with the processes named (and ended). With
CORVANE_TEST_RESULTS_DIR set, the same counts go into NAME_test.json there, and
`run_script.py --summary DIR` prints them for a whole run (scripts/test does, after ctest), so a
reader of a CI log sees which checks ran and which did not."""

import collections
import functools
import glob
import json
import os
import runpy
import signal
import sys
import time
import unittest
import uuid

# Every process a script starts, and everything those start in turn, carries this mark in its
# environment; once the script has ended none may be left.
RUN_MARK = "CORVANE_E2E_RUN"
# How long what a script ended may take to go (a preview server's keeper gives it 3 s).
LEFTOVER_GRACE = 30.0


class CountingRunner(unittest.TextTestRunner):
    """unittest's own runner, keeping the result for the count."""

    result = None

    def run(self, test):
        CountingRunner.result = super().run(test)
        return CountingRunner.result


# How much of a failure's message the counts keep: enough to tell which wait or assertion it was.
FAILURE_TEXT = 600


def failure_text(trace):
    """The exception's own lines at the end of a traceback (its message), without the frames."""
    lines = trace.rstrip("\n").split("\n")
    frames = [i for i, text in enumerate(lines) if text.startswith('  File "')]
    tail = lines[frames[-1] + 1:] if frames else lines
    text = "\n".join(t for t in tail if not t.startswith("    ")).strip()
    return text if len(text) <= FAILURE_TEXT else text[:FAILURE_TEXT] + " …"


def counts(name, result):
    skipped = [reason for _, reason in result.skipped]
    failures = [{"case": case.id(), "error": failure_text(trace)} for case, trace in result.failures + result.errors]
    failures += [{"case": case.id(), "error": "passed where a failure was expected"} for case in result.unexpectedSuccesses]
    return {"file": name, "ran": result.testsRun - len(skipped), "skipped": skipped,
            "failed": len(failures), "failures": failures}


def line(entry):
    text = f"{entry['file']}: {entry['ran']} ran, {len(entry['skipped'])} skipped"
    if entry["failed"]:
        text += f", {entry['failed']} failed"
    reasons = collections.Counter(entry["skipped"])
    if reasons:
        text += " (" + "; ".join(f"{n} × {reason}" for reason, n in reasons.items()) + ")"
    return text


def marked_processes(mark):
    """(pid, command line) of every process but this one whose environment carries `mark`."""
    needle = f"{RUN_MARK}={mark}".encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if needle not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{name}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # gone meanwhile, or not ours to read
        found.append((int(name), command))
    return found


def leftovers(mark, grace=LEFTOVER_GRACE):
    """The marked processes still there after `grace` seconds; they are killed on the way out."""
    deadline = time.monotonic() + grace
    while True:
        left = marked_processes(mark)
        if not left or time.monotonic() >= deadline:
            break
        time.sleep(0.2)
    for pid, _ in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return left


def run(script, args):
    name = os.path.splitext(os.path.basename(script))[0]
    sys.argv = [script] + args
    sys.path.insert(0, os.path.dirname(script))
    # Every script ends with unittest.main(); it runs its cases through the counting runner.
    unittest.main = functools.partial(unittest.main, testRunner=CountingRunner)
    status = 0
    mark = uuid.uuid4().hex
    os.environ[RUN_MARK] = mark
    try:
        runpy.run_path(script, run_name="__main__")
    except SystemExit as done:
        status = done.code
    left = leftovers(mark)
    if left:
        print(f"{name}: {len(left)} process(es) outlived the script (now killed):", file=sys.stderr)
        for pid, command in left:
            print(f"  {pid} {command}", file=sys.stderr)
        status = status or 1
    if CountingRunner.result is None:
        print(f"{name}: ran no unittest cases", file=sys.stderr)
        return status
    entry = counts(name, CountingRunner.result)
    print(line(entry), file=sys.stderr)
    folder = os.environ.get("CORVANE_TEST_RESULTS_DIR")
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".json"), "w", encoding="utf-8") as f:
            json.dump(entry, f)
    return status


def summary(folder):
    entries = []
    for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
        with open(path, encoding="utf-8") as f:
            entries.append(json.load(f))
    if not entries:
        return 0
    print("\nPython end-to-end cases, file by file:")
    for entry in entries:
        print("  " + line(entry))
    ran = sum(e["ran"] for e in entries)
    reasons = collections.Counter(reason for e in entries for reason in e["skipped"])
    print(f"Python end-to-end: {len(entries)} files, {ran} cases ran, {sum(reasons.values())} skipped")
    for reason, n in reasons.most_common():
        print(f"  skipped {n} × {reason}")
    # Last, so that the end of a CI log, often all a reader gets, says what failed and how.
    failed = [(e["file"], f) for e in entries for f in e.get("failures", [])]
    if failed:
        print("Failed end-to-end cases:")
        for file, failure in failed:
            print(f"  {file}: {failure['case']}: " + failure["error"].replace("\n", "\n    "))
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--summary":
        return summary(argv[2])
    if len(argv) < 2:
        print("usage: run_script.py SCRIPT [ARGS...] | --summary DIR", file=sys.stderr)
        return 2
    return run(os.path.abspath(argv[1]), argv[2:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
