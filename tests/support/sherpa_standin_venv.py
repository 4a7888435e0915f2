#!/usr/bin/env python3
"""Makes the managed sherpa-onnx environment of a test home, with the numpy stand-in in it.

    sherpa_standin_venv.py HOME [--empty]

Creates HOME/.corvane/venvs/sherpa-onnx the way the tools installer does (Debian's python3,
`-m venv --system-site-packages`, here without pip), links tests/support/sherpa_onnx_standin's
package into its site folder (left out with --empty) and prints the environment's interpreter.
"""
import os
import subprocess
import sys

STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sherpa_onnx_standin", "sherpa_onnx")


def make(home, with_standin=True):
    venv = os.path.join(home, ".corvane", "venvs", "sherpa-onnx")
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", venv], check=True)
    python = os.path.join(venv, "bin", "python")
    if with_standin:
        site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                              check=True, capture_output=True, text=True).stdout.strip()
        os.makedirs(site, exist_ok=True)
        link = os.path.join(site, "sherpa_onnx")
        if not os.path.lexists(link):
            os.symlink(STANDIN, link)
    return python


if __name__ == "__main__":
    print(make(sys.argv[1], "--empty" not in sys.argv[2:]))
