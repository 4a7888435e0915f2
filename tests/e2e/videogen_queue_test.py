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

from drive_util import CommandFailed, Drive  # noqa: E402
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
            return self.drive.stop()
        return None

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
        wait_until(lambda: json.loads(self.jobs_file())[0]["status"] == "cancelled", "the file")
        # A job queued behind it starts only once the cancelled run has ended: by then every
        # request of that run has gone out.
        self.fake.script({})
        self.drive.call("video_provider_connect", {"provider": "luma", "apiKey": "lk"})
        after = self.drive.call("video_queue_enqueue", {"label": "l", "price": "",
                                                        "req": self.request("luma", "ray-2", "next")})
        wait_until(lambda: (self.status_of(after) or {}).get("status") == "done", "the next job")
        deletes = self.fake.requests("/runway/v1/tasks/", "DELETE")
        self.assertEqual(len(deletes), 1, "the provider hears the cancel once")
        self.assertEqual(deletes[0]["headers"]["X-Runway-Version"], "2024-11-06")
        self.assertEqual(deletes[0]["headers"]["Authorization"], "Bearer rk")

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

    def raw_call(self, name, text):
        """The app's answer to a call whose JSON is given as text (to repeat a key)."""
        return self.drive.run("call", name, text)

    def test_requests_that_do_not_read_are_refused_with_the_readers_words(self):
        self.start()
        ws = json.dumps(self.workspace)
        # (A repeated key cannot go through tools/drive, whose JSON encoder drops it: the raw
        # stdin case of repeated_keys_test.py has it.)
        cases = [
            ('{"label":"l","price":"","req":{"provider":"fal","model":"m","prompt":"a"}}',
             "invalid args `req` for command `video_queue_enqueue`: missing field `cwd`"),
            ('{"label":"l","price":"","req":{"provider":"fal","model":"m","prompt":"a","duration":5,"cwd":%s}}' % ws,
             "invalid args `req` for command `video_queue_enqueue`: invalid type: integer `5`, expected a string"),
        ]
        for text, error in cases:
            with self.subTest(error=error):
                done = self.raw_call("video_queue_enqueue", text)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertEqual(done.stderr.rstrip("\n"), error)
        self.assertEqual(self.drive.call("video_queue_status"), [])
        self.assertFalse(os.path.exists(os.path.join(self.workspace, ".corvane", "videogen-jobs.json")))
        # Requests that read but cannot run fail as jobs (or as the direct call), and nothing leaves the machine.
        failing = [
            (self.request("Runway", "gen4_turbo", "p"), "unknown provider: Runway"),
            (self.request("runway", "gen4_turbo", "p"), "runway is not connected — add your API key in Settings → AI."),
            (dict(self.request("kling", "kling-v1", "p")), "Kling key must be in the form AccessKey:SecretKey"),
            (dict(self.request("fal", "m/text-to-video", "p"), image_path=os.path.join(self.workspace, "gone.png")),
             "read image: "),
        ]
        self.drive.call("video_provider_connect", {"provider": "kling", "apiKey": "no-colon"})
        self.drive.call("video_provider_connect", {"provider": "fal", "apiKey": "fk"})
        for n, (req, error) in enumerate(failing):
            with self.subTest(error=error):
                with self.assertRaises(CommandFailed) as direct:
                    self.drive.call("video_generate", {"jobId": 77 + n, "req": req})
                self.assertTrue(str(direct.exception).startswith(error), str(direct.exception))
                job_id = self.drive.call("video_queue_enqueue", {"label": "l", "price": "", "req": req})
                job = wait_until(lambda: (self.status_of(job_id) or {}).get("status") == "failed" and self.status_of(job_id),
                                 "the job failed")
                self.assertTrue(job["error"].startswith(error), job)
        self.assertEqual(self.fake.requests(), [], "no request left the machine")

    def test_two_fal_jobs_run_in_order_and_a_cancelled_third_is_never_sent(self):
        self.fake.script({"statuses": {"fal": [{"status": "IN_QUEUE", "queue_position": 1}, {"status": "IN_PROGRESS"},
                                               {"status": "COMPLETED"}]}})
        self.start()
        self.drive.call("video_provider_connect", {"provider": "fal", "apiKey": "fk"})
        image = os.path.join(self.workspace, "ref.png")
        with open(image, "wb") as f:
            f.write(b"\x89PNG fake")
        first = dict(self.request("fal", "bytedance/seedance-2.0/text-to-video", "first"), image_path=image)
        second = self.request("fal", "bytedance/seedance-2.0/text-to-video", "second")
        third = self.request("fal", "bytedance/seedance-2.0/text-to-video", "third")
        ids = [self.drive.call("video_queue_enqueue", {"label": "Seedance", "price": "", "req": r})
               for r in (first, second, third)]
        self.assertEqual(ids, [1000001, 1000002, 1000003])
        self.assertIsNone(self.drive.call("video_queue_cancel", {"jobId": 1000003}))
        self.assertEqual(self.status_of(1000003)["status"], "cancelled")
        wait_until(lambda: all((self.status_of(i) or {}).get("status") == "done" for i in ids[:2]), "both jobs done")
        submits = [r for r in self.fake.requests("/falq/bytedance", "POST")]
        self.assertEqual(len(submits), 2, "the cancelled job was never submitted")
        self.assertEqual(submits[0]["path"], "/falq/bytedance/seedance-2.0/image-to-video")
        self.assertEqual(submits[1]["path"], "/falq/bytedance/seedance-2.0/text-to-video")
        keys = list(json.loads(submits[0]["body"], object_pairs_hook=lambda pairs: [k for k, _ in pairs]))
        self.assertEqual(keys, sorted(keys))
        self.assertIn("image_url", keys)
        self.assertNotIn("image_urls", keys)
        # One after the other: the second submit came only after the first clip was fetched.
        log = self.fake.requests()
        first_clip = next(i for i, r in enumerate(log) if r["path"].startswith("/media/"))
        submit_at = [i for i, r in enumerate(log) if r["method"] == "POST" and r["path"].startswith("/falq/bytedance")]
        self.assertLess(first_clip, submit_at[1])
        self.assertIsNone(self.drive.call("video_queue_clear_done"))
        self.assertEqual(self.jobs_file(), "[]")
        self.assertEqual(self.drive.call("video_queue_status"), [])

    def test_a_real_restart_while_a_fal_job_polls(self):
        self.fake.script({"statuses": {"fal": [{"status": "IN_PROGRESS"}]}})
        self.start()
        self.drive.call("video_provider_connect", {"provider": "fal", "apiKey": "fk"})
        job_id = self.drive.call("video_queue_enqueue", {"label": "Seedance", "price": "",
                                                         "req": self.request("fal", "m/text-to-video", "slow")})
        wait_until(lambda: self.fake.requests("/falq/requests/", "GET"), "the job polling")
        self.assertEqual(self.stop().returncode, 0)
        jobs = json.loads(self.jobs_file())
        self.assertEqual([(j["id"], j["status"]) for j in jobs], [(job_id, "running")])
        self.assertEqual(jobs[0]["handle"]["provider"], "fal")
        # Beside it: a running job that never got its handle, one whose handle points at another
        # host, and a finished job with a high id.
        other = self.fake.origin.replace("127.0.0.1", "localhost")
        foreign = dict(jobs[0], id=1000049, handle=dict(jobs[0]["handle"], status_url=other + "/falq/requests/x/status",
                                                          response_url=other + "/falq/requests/x"))
        jobs += [dict(jobs[0], id=1000048, handle=None), foreign, dict(jobs[0], id=1000050, status="done", handle=None)]
        with open(os.path.join(self.workspace, ".corvane", "videogen-jobs.json"), "w") as f:
            f.write(json.dumps(jobs, indent=2, ensure_ascii=False))
        before = len(self.fake.requests())
        self.fake.script({"statuses": {"fal": [{"status": "COMPLETED"}]}})

        self.start()
        self.drive.call("video_provider_connect", {"provider": "fal", "apiKey": "fk"})
        self.assertIsNone(self.drive.call("video_queue_resume", {"cwd": self.workspace}))
        done = wait_until(lambda: (self.status_of(job_id) or {}).get("status") == "done" and self.status_of(job_id),
                          "the job followed to its end")
        self.assertTrue(os.path.exists(done["output"]))
        self.assertEqual(self.status_of(1000048)["status"], "interrupted")
        refused = wait_until(lambda: (self.status_of(1000049) or {}).get("status") == "failed" and self.status_of(1000049),
                             "the foreign handle refused")
        self.assertEqual(refused["error"], "refusing to send the fal key to " + other[len("https://"):])
        after = self.fake.requests()[before:]
        self.assertFalse([r for r in after if r["headers"].get("Host", "").startswith("localhost")],
                         "the other host received nothing")
        lines = [e["payload"]["line"] for e in self.drive.events("video-edit:progress") if e["payload"]["jobId"] == job_id]
        self.assertEqual(lines[0], "이전 작업 재개 중…")
        self.assertFalse(self.fake.requests("/falq/m/", "POST")[1:], "nothing submitted again")
        self.drive.call("video_queue_resume", {"cwd": self.workspace})
        self.assertEqual(len(self.drive.call("video_queue_status")), 4, "a second resume changes nothing")
        self.assertEqual(self.drive.call("video_queue_enqueue", {"label": "x", "price": "",
                                                                 "req": self.request("nobody", "m", "p")}), 1000051)


if __name__ == "__main__":
    unittest.main()
