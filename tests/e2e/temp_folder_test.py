"""A run of the app leaves nothing behind in the temporary folder after a normal exit."""

import os
import shutil
import tempfile
import unittest

from drive_util import Drive


class TempFolderTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.drive = Drive(self.root)
        # Scratch folders go to the runtime folder when there is one; this test watches TMPDIR.
        self.drive.env.pop("XDG_RUNTIME_DIR", None)
        self.tmp = self.drive.env["TMPDIR"]

    def test_scratch_folder_goes_with_a_normal_exit(self):
        # Someone else's folder that looks like ours must survive.
        other = os.path.join(self.tmp, "corvane-abc123")
        os.mkdir(other)
        before = sorted(os.listdir(self.tmp))

        self.drive.start()
        path = self.drive.call("write_temp_html", {"content": "<p>print me</p>"})
        self.assertTrue(path.startswith(self.tmp + os.sep), path)
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), "<p>print me</p>")
        self.assertEqual(len(os.listdir(self.tmp)), len(before) + 1, "one private folder while running")

        done = self.drive.stop()
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(sorted(os.listdir(self.tmp)), before)
        self.assertFalse(os.path.exists(path))

        # Each run makes and removes its own: a second run does not find the first one's folder.
        self.drive.start()
        second = self.drive.call("write_temp_html", {"content": "again"})
        self.assertNotEqual(os.path.dirname(second), os.path.dirname(path))
        self.drive.stop()
        self.assertEqual(sorted(os.listdir(self.tmp)), before)


if __name__ == "__main__":
    unittest.main()
