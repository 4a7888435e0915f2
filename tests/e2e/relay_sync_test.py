"""End-to-end checks of relay sync and the sync key through tools/drive: the fourteen commands
against the fake relay and the fake mail and feedback service, the key checked with Debian's
python3-mnemonic and the argon2 tool, the blobs the relay received opened with
python3-cryptography, and the backup bundle verified by git in another repository."""

import base64
import json
import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from relay_util import TOKEN, RelayTestCase, argon2_key, bad_checksum_variant, entropy_of, git, open_blob, seal_blob  # noqa: E402

BAD_PHRASE = "That phrase isn't right \u2014 check the spelling and the word order."
NO_PHRASE = "no recovery phrase on this device yet"
CANNOT_OPEN = "could not open this \u2014 wrong phrase, or the data was altered"


class RelaySyncTest(RelayTestCase):
    def test_the_key_is_made_from_a_phrase_and_kept_private(self):
        call = self.drive.call
        self.assertEqual(call("sync_key_status"), {"hasKey": False})
        phrase = call("sync_key_create")
        words = phrase.split(" ")
        self.assertEqual(len(words), 12)
        self.assertEqual(phrase, phrase.lower())
        key = argon2_key(entropy_of(phrase))
        with open(self.key_file(), "rb") as f:
            self.assertEqual(f.read(), key)
        self.assertEqual(stat.S_IMODE(os.stat(self.key_file()).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.key_file())).st_mode), 0o700)
        self.assertEqual(call("sync_key_status"), {"hasKey": True})

        self.assertEqual(len(BAD_PHRASE.encode()), 66)
        for wrong in (" ".join(words[:11]), phrase.capitalize(), bad_checksum_variant(words), phrase + " zoo"):
            self.assertFails(BAD_PHRASE, "sync_key_import", {"phrase": wrong})
            with open(self.key_file(), "rb") as f:
                self.assertEqual(f.read(), key)

        call("sync_key_forget")
        self.assertEqual(call("sync_key_status"), {"hasKey": False})
        self.assertIsNone(call("sync_key_forget"))
        self.assertIsNone(call("sync_key_import", {"phrase": "\u00a0" + "\t".join(words) + "\n"}))
        with open(self.key_file(), "rb") as f:
            self.assertEqual(f.read(), key)

        saved = os.path.join(self.root, "phrase.txt")
        self.assertIsNone(call("sync_phrase_save", {"path": saved, "phrase": phrase, "body": "  Keep this.  "}))
        with open(saved, encoding="utf-8") as f:
            self.assertEqual(f.read(), f"Keep this.\n\n{phrase}\n")
        self.assertEqual(stat.S_IMODE(os.stat(saved).st_mode), 0o600)

        page = call("sync_phrase_print", {"html": "<p>words</p>"})
        self.assertEqual(os.path.basename(page), "Corvane-recovery-phrase.html")
        self.assertEqual(stat.S_IMODE(os.stat(page).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(page)).st_mode), 0o700)
        self.assertFalse(page.startswith("/tmp/Corvane"))
        self.wait_for(lambda: self.opened_pages() == page + "\n", what="xdg-open")

    def test_backups_go_up_sealed_and_come_back_in_another_folder(self):
        call = self.drive.call
        ws = self.workspace("ws", snapshots=3)
        self.assertFails(NO_PHRASE, "relay_push_backup", {"workspaceRoot": ws, "token": TOKEN})
        self.assertFalse(os.path.exists(os.path.join(ws, ".corvane", "relay-id")))
        call("sync_key_create")
        with open(self.key_file(), "rb") as f:
            key = f.read()
        self.assertEqual(call("relay_list_backups", {"workspaceRoot": ws, "token": TOKEN}), [])
        with open(os.path.join(ws, ".corvane", "relay-id"), encoding="utf-8") as f:
            ws_id = f.read()
        self.assertRegex(ws_id, r"^[0-9a-f]{24}$")

        pushed = call("relay_push_backup", {"workspaceRoot": ws, "token": TOKEN})
        stored = self.relay.blob(ws_id, "backup", 1)
        self.assertEqual(list(pushed), ["workspaceId", "version", "bytes", "dropped"])
        self.assertEqual(pushed, {"workspaceId": ws_id, "version": 1, "bytes": len(stored), "dropped": 0})
        events = self.drive.wait_events("relay:progress", 2, timeout=60)
        payloads = [e["payload"] for e in events]
        self.assertEqual(list(payloads[0]), ["ws", "kind", "sentBytes", "totalBytes", "part", "parts"])
        self.assertEqual(payloads[-1], {"ws": ws_id, "kind": "backup", "sentBytes": len(stored),
                                        "totalBytes": len(stored), "part": 1, "parts": 1})
        put = [r for r in self.relay.requests() if r["method"] == "PUT"][-1]
        self.assertEqual(put["headers"]["authorization"], "Bearer " + TOKEN)
        self.assertEqual(put["headers"]["user-agent"], "corvane-pro/1.0")

        bundle = open_blob(key, stored)
        self.assertEqual(len(stored), len(bundle) + 28)
        check = os.path.join(self.root, "check")
        os.makedirs(check)
        git(check, "init", "-q")
        with open(os.path.join(check, "b.bundle"), "wb") as f:
            f.write(bundle)
        git(check, "bundle", "verify", "-q", os.path.join(check, "b.bundle"))

        listed = call("relay_list_backups", {"workspaceRoot": ws, "token": TOKEN})
        self.assertEqual(len(listed), 1)
        self.assertEqual(list(listed[0]), ["version", "at", "bytes"])
        self.assertEqual((listed[0]["version"], listed[0]["bytes"]), (1, len(stored)))
        workspaces = call("relay_list_workspaces", {"token": TOKEN})
        self.assertEqual([(w["id"], w["versions"]) for w in workspaces], [(ws_id, 1)])
        self.assertEqual(list(workspaces[0]), ["id", "lastAt", "bytes", "versions"])

        other = self.workspace("other")
        self.assertFails("that doesn't look like a workspace id", "relay_adopt_workspace",
                         {"workspaceRoot": other, "workspaceId": "xyz"})
        self.assertIsNone(call("relay_adopt_workspace", {"workspaceRoot": other, "workspaceId": " " + ws_id + "\n"}))
        self.assertFails("this folder is already a different workspace", "relay_adopt_workspace",
                         {"workspaceRoot": other, "workspaceId": ws_id.upper()})
        self.assertEqual(call("relay_pull_backup", {"workspaceRoot": other, "token": TOKEN}), 3)
        self.assertEqual(git(other, "rev-parse", "refs/corvane/backup"), git(ws, "rev-parse", "refs/corvane/backup"))
        self.assertEqual(len(call("git_backup_list", {"cwd": other})), 3)

        # A snapshot sealed under another phrase, and a cut one, change nothing.
        head = git(other, "rev-parse", "refs/corvane/backup")
        self.relay.put_blob(ws_id, "backup", 2, seal_blob(bytes(32), bundle))
        self.relay.put_blob(ws_id, "backup", 3, stored[:20])
        self.assertFails(CANNOT_OPEN, "relay_pull_backup", {"workspaceRoot": other, "token": TOKEN, "version": 2})
        self.assertFails("sealed blob is too short to be one", "relay_pull_backup",
                         {"workspaceRoot": other, "token": TOKEN, "version": 3})
        self.assertEqual(git(other, "rev-parse", "refs/corvane/backup"), head)
        self.assertFails("relay pull: the relay holds nothing for this workspace under your account",
                         "relay_pull_backup", {"workspaceRoot": other, "token": TOKEN, "version": 9})
        self.assertFails("relay workspaces: HTTP 401 bad credential", "relay_list_workspaces", {"token": "wrong"})
        self.relay.force([{"method": "PUT", "path": ".*", "status": 413, "body": "too big"}])
        self.assertFails("relay push: that snapshot is too large to store off-machine", "relay_push_backup",
                         {"workspaceRoot": ws, "token": TOKEN})

    def test_nothing_readable_reaches_the_relay(self):
        call = self.drive.call
        marker = "marker-" + os.urandom(8).hex()
        ws = self.workspace("ws", snapshots=1)
        with open(os.path.join(ws, "secret.txt"), "w", encoding="utf-8") as f:
            f.write(f"{marker} in the work tree\n")
        git(ws, "add", "secret.txt")
        git(ws, "commit", "-qm", "secret")
        os.makedirs(os.path.join(ws, ".corvane"), exist_ok=True)
        with open(os.path.join(ws, ".corvane", "notes.json"), "w", encoding="utf-8") as f:
            f.write(f'{{"note": "{marker} in the state"}}')
        call("git_backup_snapshot", {"cwd": ws, "label": "with the marker"})
        phrase = call("sync_key_create")
        with open(self.key_file(), "rb") as f:
            key = f.read()
        pushed = call("relay_push_backup", {"workspaceRoot": ws, "token": TOKEN})
        synced = call("relay_sync_sidecar", {"workspaceRoot": ws, "token": TOKEN})
        self.assertEqual(synced["workspaceId"], pushed["workspaceId"])

        # What went up does hold the marker once opened with the key...
        archive = open_blob(key, self.relay.blob(pushed["workspaceId"], "sidecar", 1))
        self.assertIn(marker.encode(), archive)
        check = os.path.join(self.root, "check")
        os.makedirs(check)
        git(check, "init", "-q")
        with open(os.path.join(check, "b.bundle"), "wb") as f:
            f.write(open_blob(key, self.relay.blob(pushed["workspaceId"], "backup", 1)))
        git(check, "fetch", "-q", os.path.join(check, "b.bundle"), "refs/corvane/backup:refs/heads/got")
        self.assertIn(marker, git(check, "grep", "-h", marker, "refs/heads/got"))

        # ...but no body the relay received carries it, the phrase or the key in the clear.
        bodies = [r for r in self.relay.requests() if r["method"] in ("PUT", "POST")]
        self.assertGreaterEqual(len(bodies), 2)
        for r in bodies:
            self.assertIn("b64", r, r["path"])
            body = base64.b64decode(r["b64"])
            self.assertEqual(len(body), r["length"])
            for secret in (marker.encode(), phrase.encode(), key, key.hex().encode()):
                self.assertNotIn(secret, body, r["path"])
        for r in self.relay.requests():
            self.assertNotIn(marker, json.dumps(r))
            self.assertNotIn(phrase.split(" ")[0] + " " + phrase.split(" ")[1], json.dumps(r))

    def test_workspace_state_files_meet_through_the_relay(self):
        call = self.drive.call
        a = self.workspace("a")
        b = self.workspace("b")
        self.assertFails(NO_PHRASE, "relay_sync_sidecar", {"workspaceRoot": a, "token": TOKEN})
        call("sync_key_create")
        os.makedirs(os.path.join(a, ".corvane"))
        for name, text in (("notes.json", "from a"), ("log.jsonl", '{"id":"1"}\n'), ("x.tmp", "t"),
                           ("removebg-1.png", "c"), ("n.json.conflict-3", "old")):
            with open(os.path.join(a, ".corvane", name), "w", encoding="utf-8") as f:
                f.write(text)
        first = call("relay_sync_sidecar", {"workspaceRoot": a, "token": TOKEN})
        ws_id = first["workspaceId"]
        self.assertEqual(list(first), ["workspaceId", "updated", "conflicts", "pushedBytes"])
        self.assertEqual((first["updated"], first["conflicts"]), (0, []))
        self.assertEqual(first["pushedBytes"], len(self.relay.blob(ws_id, "sidecar", 1)))

        call("relay_adopt_workspace", {"workspaceRoot": b, "workspaceId": ws_id})
        os.makedirs(os.path.join(b, ".corvane"), exist_ok=True)
        with open(os.path.join(b, ".corvane", "log.jsonl"), "w", encoding="utf-8") as f:
            f.write('{"id":"2"}\n')
        second = call("relay_sync_sidecar", {"workspaceRoot": b, "token": TOKEN})
        self.assertEqual((second["workspaceId"], second["updated"], second["conflicts"]), (ws_id, 2, []))
        with open(os.path.join(b, ".corvane", "notes.json"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "from a")
        with open(os.path.join(b, ".corvane", "log.jsonl"), encoding="utf-8") as f:
            self.assertEqual(f.read(), '{"id":"2"}\n{"id":"1"}\n')
        self.assertFalse(os.path.exists(os.path.join(b, ".corvane", "x.tmp")))
        third = call("relay_sync_sidecar", {"workspaceRoot": b, "token": TOKEN})
        self.assertEqual(third["updated"], 0)

        # The archive that went up lists with GNU tar.
        with open(self.key_file(), "rb") as f:
            key = f.read()
        archive = open_blob(key, self.relay.blob(ws_id, "sidecar", 3))
        listing = subprocess.run(["tar", "-tvf", "-", "--numeric-owner"], input=archive, capture_output=True,
                                 timeout=60).stdout.decode()
        self.assertIn("-rw------- 0/0", listing)
        self.assertEqual(sorted(line.split()[-1] for line in listing.splitlines()), ["log.jsonl", "notes.json"])

    def test_mail_and_feedback_reach_their_services(self):
        call = self.drive.call
        self.assertIsNone(call("recovery_send_mail", {"email": "me@example.org", "phrase": "one two", "token": TOKEN}))
        sent = self.mail.requests()[-1]
        self.assertEqual(sent["path"], "/recovery/send")
        self.assertEqual(sent["keys"], ["email", "phrase", "token"])
        self.assertEqual(sent["headers"]["user-agent"], "corvane-pro/1.0")
        self.mail.force([{"path": "/recovery/send", "status": 503, "body": "x"}])
        self.assertFails("our mail service is unavailable right now \u2014 save the file instead", "recovery_send_mail",
                         {"email": "me@example.org", "phrase": "one two", "token": TOKEN})
        self.mail.force([{"path": "/recovery/send", "status": 500, "json": {"detail": "no route"}}])
        self.assertFails("mail failed (500) no route", "recovery_send_mail",
                         {"email": "me@example.org", "phrase": "one two", "token": TOKEN})

        self.assertIsNone(call("feedback_send", {"body": " Thanks! ", "email": "  ", "context": '{"app":"1"}'}))
        sent = self.mail.requests()[-1]
        self.assertEqual((sent["path"], sent["keys"]), ("/feedback", ["body", "email", "context"]))
        self.assertEqual(sent["body"], '{"body":"Thanks!","email":null,"context":"{\\"app\\":\\"1\\"}"}')
        count = len(self.mail.requests())
        self.assertFails("empty", "feedback_send", {"body": " \n ", "email": None, "context": "{}"})
        self.assertFails("too long", "feedback_send", {"body": "a" * 4001, "email": None, "context": "{}"})
        self.assertEqual(len(self.mail.requests()), count)
        self.mail.force([{"path": "/feedback", "status": 500, "body": ""}])
        self.assertFails("server said 500 Internal Server Error", "feedback_send",
                         {"body": "hi", "email": None, "context": "{}"})


if __name__ == "__main__":
    unittest.main()
