#!/usr/bin/env python3
"""Runs check.mjs, the official MCP SDK client against `corvane --mcp-server`, twice: with an app
running under tools/drive (calls reach it through the bridge) and with no app at all.

The client comes from the npm registry, pinned by package-lock.json and installed with `npm ci`
into a work folder outside the source tree ($MCP_SDK_WORK_DIR), again only when the lock file
changed. `run_check.py --prepare DIR` only installs it: scripts/test does so before the tests
start, so that no test waits on the registry or fails with it."""

import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from drive_util import EXECUTABLE, Drive, isolated_env  # noqa: E402

NPM_TIMEOUT = 600
CHECK_TIMEOUT = 180


def place_file(source, target):
    """Puts a copy of `source` at `target` in one step, and only when it differs: another test's
    client may be reading the same file (node reads package.json on every start), and a copy
    written in place would show it an empty or half-written file."""
    with open(source, "rb") as f:
        content = f.read()
    try:
        with open(target, "rb") as f:
            if f.read() == content:
                return
    except OSError:
        pass
    staged = f"{target}.{os.getpid()}.part"
    with open(staged, "wb") as f:
        f.write(content)
    os.replace(staged, target)


def prepare_client(work):
    """Installs the pinned client into `work`; returns the folder check.mjs runs from.

    Several tests prepare the same folder at once: one lock serialises them, and the install
    counts as done only once a mark naming the lock file's digest is written after it, so a
    test never runs against a half-installed folder another test is still filling."""
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(HERE, "package-lock.json"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    mark = os.path.join(work, "node_modules", ".corvane-installed")
    with open(os.path.join(work, ".prepare-lock"), "w") as guard:
        fcntl.flock(guard, fcntl.LOCK_EX)
        try:
            with open(mark) as f:
                fresh = f.read() != digest
        except OSError:
            fresh = True
        for name in ("package.json", "package-lock.json", "check.mjs"):
            place_file(os.path.join(HERE, name), os.path.join(work, name))
        if fresh:
            subprocess.run(["npm", "ci", "--prefer-offline", "--no-audit", "--no-fund", "--ignore-scripts"], cwd=work, check=True,
                           timeout=NPM_TIMEOUT, stdin=subprocess.DEVNULL)
            with open(mark, "w") as f:
                f.write(digest)
    return work


def client_folder():
    """The build tree's one folder of the installed client, shared by every check that runs it."""
    return os.environ.get("MCP_SDK_WORK_DIR") or os.path.join(os.path.dirname(os.path.dirname(EXECUTABLE)), "tests",
                                                               "mcp-sdk")


def prepared(script):
    """The client's folder, installed, with `script` (a file of tests/mcp-sdk) placed in it."""
    work = prepare_client(client_folder())
    place_file(os.path.join(HERE, script), os.path.join(work, script))
    return work


def run_check(work, phase, home):
    env = dict(os.environ, CORVANE_EXECUTABLE=EXECUTABLE, MCP_CHECK_HOME=home)
    done = subprocess.run(["node", "check.mjs", phase], cwd=work, env=env, capture_output=True, text=True,
                          timeout=CHECK_TIMEOUT, stdin=subprocess.DEVNULL)
    sys.stdout.write(f"--- {phase}\n{done.stdout}{done.stderr}")
    return done.returncode == 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--prepare":
        prepare_client(sys.argv[2])
        return 0
    work = prepare_client(client_folder())
    ok = True
    root = tempfile.mkdtemp(prefix="corvane-mcp-sdk-")
    try:
        drive = Drive(root)
        drive.start()
        try:
            ok &= run_check(work, "running", drive.env["HOME"])
        finally:
            drive.stop()
        bare = tempfile.mkdtemp(prefix="corvane-mcp-sdk-bare-", dir=root)
        ok &= run_check(work, "absent", isolated_env(bare)["HOME"])
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
