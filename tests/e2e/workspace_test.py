"""End-to-end checks of workspace state through the driver: creating a workspace, its metadata
file, and the write history of a fresh git repository."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import DriveTestCase  # noqa: E402


class WorkspaceStateTest(DriveTestCase):
    def test_create_read_and_history(self):
        parent = os.path.join(self.root, "projects")
        os.makedirs(parent)
        created = self.drive.call("create_workspace", {"parentDir": parent, "name": "  Thesis  "})
        workspace = os.path.join(parent, "Thesis")
        self.assertTrue(os.path.isdir(workspace), created)
        meta = self.drive.call("workspace_meta_read", {"workspaceRoot": workspace})
        self.assertEqual(meta["schema_version"], 1)
        with open(os.path.join(workspace, ".corvane", "workspace.json")) as f:
            text = f.read()
        self.assertFalse(text.endswith("\n"))
        self.assertEqual(json.loads(text)["schema_version"], 1)
        # An existing folder is adopted, its metadata kept.
        self.drive.call("create_workspace", {"parentDir": parent, "name": "Thesis"})
        with open(os.path.join(workspace, ".corvane", "workspace.json")) as f:
            self.assertEqual(f.read(), text)
        self.assertTrue(self.failure_text("create_workspace", {"parentDir": parent, "name": "a/b"})
                        .startswith("INVALID_NAME: "))

        status = self.drive.call("command_write_history_status", {"cwd": workspace})
        self.assertEqual(list(status.keys()), ["can_undo", "can_redo", "undo_depth", "redo_depth"])
        self.assertEqual((status["can_undo"], status["can_redo"]), (False, False))


if __name__ == "__main__":
    unittest.main()
