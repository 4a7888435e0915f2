#!/usr/bin/env python3
"""The generation queue through the real app against the local stand-in services: a queued
Runway job to its clip, the job file and the events, a cancel at the provider, and a restarted
app that follows a fal job recorded as running in the workspace's job file to its end."""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import Drive  # noqa: E402
import requires  # noqa: E402
from videogen_util import FakeProviders, fal_job_file, wait_until  # noqa: E402


@requires.programs("openssl")
class VideoQueue(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.fake = FakeProviders(os.path.join(self.root, "fake"))
        self.addCleanup(self.fake.close)
        self.workspace = os.path.join(self.root, "ws")
        os.makedirs(self.workspace)
        self.drive = None

    def start(self):
        self.drive = Drive(self.root)
        self.drive.env["CORVANE_KEYSTORE"] = "memory"
        self.drive.env.update(self.fake.env())
        self.drive.start()
        self.addCleanup(self.stop)

    def stop(self):
        if self.drive and self.drive.running:
            self.drive.stop()

    def request(self, provider, model, prompt):
        return {"provider": provider, "model": model, "prompt": prompt, "cwd": self.workspace}

    def jobs_file(self):
        with open(os.path.join(self.workspace, ".corvane", "videogen-jobs.json"), encoding="utf-8") as f:
            return f.read()

    def status_of(self, job_id):
        for job in self.drive.call("video_queue_status"):
            if job["id"] == job_id:
                return job
        return None

    def test_a_queued_job_runs_to_its_clip_and_the_file_and_event_follow(self):
        self.start()
        self.assertIs(self.drive.call("video_provider_connect", {"provider": "runway", "apiKey": " rk-1 \n"}), True)
        providers = self.drive.call("video_providers_status")
        self.assertEqual([p["id"] for p in providers], ["fal", "minimax", "runway", "kling", "luma", "veo"])
        self.assertEqual([p["connected"] for p in providers], [False, False, True, False, False, False])
        self.assertNotIn("rk-1", json.dumps(providers))

        job_id = self.drive.call("video_queue_enqueue", {"label": "Runway Gen-4 Turbo", "price": "~$0.05/초",
                                                         "req": self.request("runway", "gen4_turbo", "a red kite")})
        self.assertEqual(job_id, 1000001)
        done = wait_until(lambda: (self.status_of(job_id) or {}).get("status") == "done" and self.status_of(job_id),
                          "the job done")
        self.assertTrue(os.path.basename(done["output"]).startswith("runway-"), done)
        with open(done["output"]) as f:
            self.assertEqual(f.read(), "CLIP:/media/runway.mp4")
        self.assertEqual(done["handle"]["provider"], "runway")
        submit = self.fake.requests("/runway/v1/text_to_video")[0]
        self.assertEqual(submit["headers"]["Authorization"], "Bearer rk-1")
        self.assertEqual(json.loads(submit["body"])["ratio"], "1280:720")
        text = self.jobs_file()
        self.assertTrue(text.startswith("[\n  {\n    \"id\": 1000001,"), text[:80])
        self.assertFalse(text.endswith("\n"))
        updates = self.drive.events("video-queue:update")
        self.assertEqual([u["payload"][0]["status"] for u in updates][-1], "done")
        lines = [e["payload"]["line"] for e in self.drive.events("video-edit:progress") if e["payload"]["jobId"] == job_id]
        self.assertEqual(lines[0], "Runway에 제출 중…")
        self.assertEqual(lines[-1], "클립 다운로드 중…")

    def test_cancel_reaches_runway_and_marks_the_job(self):
        self.fake.script({"statuses": {"runway": [{"status": "PENDING"}]}})
        self.start()
        self.drive.call("video_provider_connect", {"provider": "runway", "apiKey": "rk"})
        job_id = self.drive.call("video_queue_enqueue", {"label": "r", "price": "",
                                                         "req": self.request("runway", "gen4_turbo", "long")})
        wait_until(lambda: self.fake.requests("/runway/v1/tasks/", "GET"), "the first poll")
        self.assertIsNone(self.drive.call("video_queue_cancel", {"jobId": job_id}))
        self.assertEqual(self.status_of(job_id)["status"], "cancelled")
        deletes = self.fake.requests("/runway/v1/tasks/", "DELETE")
        self.assertGreaterEqual(len(deletes), 1)
        self.assertEqual(deletes[0]["headers"]["X-Runway-Version"], "2024-11-06")
        wait_until(lambda: json.loads(self.jobs_file())[0]["status"] == "cancelled", "the file")

    def test_a_restarted_app_follows_a_running_fal_job_from_the_file(self):
        fal_job_file(self.workspace, self.fake)
        self.fake.script({"statuses": {"fal": [{"status": "IN_PROGRESS"}, {"status": "COMPLETED"}]}})
        self.start()
        self.drive.call("video_provider_connect", {"provider": "fal", "apiKey": "fk"})
        self.assertIsNone(self.drive.call("video_queue_resume", {"cwd": self.workspace}))
        self.assertEqual(self.status_of(1000040)["status"], "running")
        done = wait_until(lambda: (self.status_of(1000040) or {}).get("status") == "done" and self.status_of(1000040),
                          "the resumed job done")
        self.assertTrue(os.path.basename(done["output"]).startswith("fal-"), done)
        polls = self.fake.requests("/falq/requests/slow-1")
        self.assertTrue(all(p["headers"]["Authorization"] == "Key fk" for p in polls))
        self.assertFalse(self.fake.requests("/falq/bytedance"), "nothing is submitted again")
        lines = [e["payload"]["line"] for e in self.drive.events("video-edit:progress") if e["payload"]["jobId"] == 1000040]
        self.assertEqual(lines[0], "이전 작업 재개 중…")
        self.assertIn("생성 중…(재개)", lines)
        # New jobs follow the file's ids; a second resume changes nothing.
        self.drive.call("video_queue_resume", {"cwd": self.workspace})
        self.assertEqual(len(self.drive.call("video_queue_status")), 2)
        self.assertEqual(self.drive.call("video_queue_enqueue", {"label": "x", "price": "",
                                                                 "req": self.request("nobody", "m", "p")}), 1000041)


if __name__ == "__main__":
    unittest.main()
