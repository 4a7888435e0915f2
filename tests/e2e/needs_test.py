"""The tests' own account of what they need (tests/support/needs.txt, through requires.py): every
program comes from a package list, under CI every one is there, a missing one fails a check under
CI and skips it elsewhere, and no check skips in a way that list does not know about."""

import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import requires  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

# A test file whose checks need xdotool in each of the ways requires.py offers.
NEEDS_XDOTOOL = """
import unittest
import requires

@requires.programs("xdotool")
class Whole(unittest.TestCase):
    def setUp(self):
        raise AssertionError("the set-up of a check that cannot run must not run")

    def test_types(self):
        pass

class Parts(unittest.TestCase):
    @requires.programs("xdotool")
    def test_decorated(self):
        pass

    def test_inside(self):
        requires.need(self, "xdotool")

    def test_extra_step(self):
        if requires.available(self, "xdotool"):
            raise AssertionError("xdotool is not there")

    def test_machine(self):
        requires.skip_for_machine(self, "root")

if __name__ == "__main__":
    unittest.main()
"""


class Needs(unittest.TestCase):
    def test_every_program_comes_from_a_package_list(self):
        lists = requires.package_lists()
        unlisted = [requires.describe(program) for program, package in sorted(requires.PROGRAMS.items())
                    if package != "essential" and package not in lists]
        self.assertEqual(unlisted, [], "tests need programs that no package list installs")

    def test_the_lists_are_read_as_the_scripts_read_them(self):
        root = tempfile.mkdtemp(prefix="corvane-needs-lists-")
        self.addCleanup(subprocess.run, ["rm", "-rf", root], check=False)
        os.makedirs(os.path.join(root, "scripts", "deps.d"))
        files = {
            "install-deps": 'PACKAGES=(\n  cmake git  # and a comment\n  tmux\n)\nfor x in y; do PACKAGES+=("$pkg"); done\n'
                            'if true; then\n  PACKAGES+=(nodejs npm)\nfi\nOTHER=(not-a-package)\n',
            "deps.d/terminal.list": "# tmux, in a comment\ntmux zsh\n",
            "deps.d/browser.list": "chromium\n",
            "deps.d/notes.txt": "not-a-list\n",
            "install-agent-clis": "PINNED=(\n  @openai/codex@0.1.2\n  plain@3\n)\n",
        }
        for name, text in files.items():
            with open(os.path.join(root, "scripts", name), "w") as f:
                f.write(text)
        self.assertEqual(requires.package_lists(root), {
            "cmake": ["scripts/install-deps"], "git": ["scripts/install-deps"],
            "tmux": ["scripts/install-deps", "scripts/deps.d/terminal.list"],
            "nodejs": ["scripts/install-deps"], "npm": ["scripts/install-deps"],
            "zsh": ["scripts/deps.d/terminal.list"], "chromium": ["scripts/deps.d/browser.list"],
            "@openai/codex": ["scripts/install-agent-clis"], "plain": ["scripts/install-agent-clis"]})

    def test_every_program_is_there(self):
        requires.need(self, *sorted(requires.PROGRAMS))

    def test_every_skip_goes_through_the_list(self):
        """A skip written by hand would pass in CI without testing anything; requires.py and
        tests/support/requires.h are the ways to skip."""
        tests = os.path.join(requires.SOURCE_DIR, "tests")
        own = {os.path.join(tests, "e2e", "requires.py"), os.path.join(tests, "e2e", "needs_test.py"),
               os.path.join(tests, "support", "requires.h")}
        pattern = re.compile(r"skipUnless|skipIf|skipTest|SkipTest|unittest\.skip\b|GTEST_SKIP")
        found = []
        for folder, _, names in os.walk(tests):
            for name in names:
                path = os.path.join(folder, name)
                if path in own or not name.endswith((".py", ".cpp", ".h", ".mjs")):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        if pattern.search(line):
                            found.append(f"{os.path.relpath(path, requires.SOURCE_DIR)}:{number}: {line.strip()}")
        self.assertEqual(found, [], "skips outside tests/e2e/requires.py and tests/support/requires.h")

    def run_without_xdotool(self, ci):
        """NEEDS_XDOTOOL run through run_script.py with a PATH that lacks xdotool: (status, output,
        the counts it recorded, the folder of those counts)."""
        root = tempfile.mkdtemp(prefix="corvane-needs-")
        self.addCleanup(subprocess.run, ["rm", "-rf", root], check=False)
        script = os.path.join(root, "uses_xdotool_test.py")
        with open(script, "w") as f:
            f.write(NEEDS_XDOTOOL)
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        os.symlink(sys.executable, os.path.join(bin_dir, "python3"))
        env = dict(os.environ, PATH=bin_dir, PYTHONPATH=HERE, CORVANE_TEST_RESULTS_DIR=os.path.join(root, "results"))
        env.pop("CI", None)
        if ci:
            env["CI"] = "true"
        done = subprocess.run([sys.executable, os.path.join(HERE, "run_script.py"), script], env=env,
                              capture_output=True, text=True, timeout=120)
        results = os.path.join(root, "results")
        with open(os.path.join(results, "uses_xdotool_test.json")) as f:
            return done.returncode, done.stderr, json.load(f), results

    def test_a_missing_program_fails_under_ci_and_skips_elsewhere(self):
        named = requires.describe("xdotool")
        root_reason = requires.MACHINE["root"]
        status, output, counts, results = self.run_without_xdotool(ci=True)
        self.assertEqual(status, 1, output)
        refusal = f"AssertionError: CI is set, so this fails instead of skipping: missing {named}"
        self.assertEqual(output.count(refusal), 4, output)
        self.assertNotIn("must not run", output)
        cases = ["__main__.Whole.test_types", "__main__.Parts.test_decorated", "__main__.Parts.test_inside",
                 "__main__.Parts.test_extra_step"]
        failures = counts.pop("failures")
        self.assertEqual(counts, {"file": "uses_xdotool_test", "ran": 4, "failed": 4, "skipped": [root_reason]})
        self.assertEqual(sorted(failures, key=lambda f: f["case"]), [{"case": c, "error": refusal} for c in sorted(cases)])
        self.assertIn(f"uses_xdotool_test: 4 ran, 1 skipped, 4 failed (1 × {root_reason})\n", output)
        # The summary ends with each failed case and its message, the part of a CI log a reader sees.
        summary = subprocess.run([sys.executable, os.path.join(HERE, "run_script.py"), "--summary", results],
                                 capture_output=True, text=True, timeout=60)
        tail = summary.stdout.split("Failed end-to-end cases:\n")[-1]
        self.assertEqual(sorted(tail.splitlines()), sorted(f"  uses_xdotool_test: {c}: {refusal}" for c in cases),
                         summary.stdout)

        status, output, counts, results = self.run_without_xdotool(ci=False)
        self.assertEqual(status, 0, output)
        self.assertEqual(sorted(counts["skipped"]), sorted([f"missing {named}"] * 3 + [root_reason]))
        self.assertEqual((counts["ran"], counts["failed"]), (1, 0))  # the extra step was left out
        summary = subprocess.run([sys.executable, os.path.join(HERE, "run_script.py"), "--summary", results],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(summary.stdout, "\nPython end-to-end cases, file by file:\n"
                         f"  uses_xdotool_test: 1 ran, 4 skipped (3 × missing {named}; 1 × {root_reason})\n"
                         "Python end-to-end: 1 files, 1 cases ran, 4 skipped\n"
                         f"  skipped 3 × missing {named}\n"
                         f"  skipped 1 × {root_reason}\n", summary.stderr)


if __name__ == "__main__":
    unittest.main()
