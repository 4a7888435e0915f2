"""diarization_available in the real app: false until the managed sherpa-onnx environment can
import both modules, true once the numpy stand-in is installed there, without a restart."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import SOURCE_DIR, DriveTestCase  # noqa: E402
from requires import need  # noqa: E402

VENV_HELPER = os.path.join(SOURCE_DIR, "tests", "support", "sherpa_standin_venv.py")


class DiarizationAvailableTest(DriveTestCase):
    def test_follows_the_managed_environment_while_the_app_runs(self):
        need(self, "f2py3")
        home = self.drive.env["HOME"]
        venv = os.path.join(home, ".corvane", "venvs", "sherpa-onnx")
        self.assertIs(self.drive.call("diarization_available"), False)

        subprocess.run(["/usr/bin/python3", VENV_HELPER, home, "--empty"], check=True, timeout=120,
                       capture_output=True)
        self.assertIs(self.drive.call("diarization_available"), False, "numpy alone is not enough")

        shutil.rmtree(venv)
        subprocess.run(["/usr/bin/python3", VENV_HELPER, home], check=True, timeout=120, capture_output=True)
        self.assertIs(self.drive.call("diarization_available"), True)

        shutil.rmtree(venv)
        self.assertIs(self.drive.call("diarization_available"), False)


if __name__ == "__main__":
    unittest.main()
