"""The fake relay and the fake mail and feedback service (tests/support/fake_relay_server.py,
fake_mail_server.py) for end-to-end tests, and a test case whose app talks to them: the servers
start first and the app gets their addresses in CORVANE_RELAY_BASE, CORVANE_MAIL_BASE and
CORVANE_FEEDBACK_BASE, a fake xdg-open first on PATH that records what it is asked to open, and
a fixed git identity for the backup snapshots."""

import json
import os
import select
import shutil
import subprocess
import tempfile
import time

from drive_util import SOURCE_DIR, Drive, DriveTestCase

SUPPORT = os.path.join(SOURCE_DIR, "tests", "support")
TOKEN = "relay-credential-e2e"


class FakeServer:
    """One python3 fake on loopback, recording its requests in DIR/requests.jsonl."""

    def __init__(self, script, directory, *args):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, script), directory, *args],
                                        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 60)
        if not ready:
            self.process.kill()
            raise AssertionError(f"{script} did not start")
        self.port = int(self.process.stdout.readline())
        self.base = f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.process.kill()
        self.process.wait(30)
        self.process.stdout.close()

    def force(self, rules):
        with open(os.path.join(self.dir, "force.json"), "w", encoding="utf-8") as f:
            json.dump(rules, f)

    def requests(self):
        path = os.path.join(self.dir, "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def blob(self, ws, kind, version):
        with open(os.path.join(self.dir, "store", ws, kind, f"{version}.bin"), "rb") as f:
            return f.read()

    def put_blob(self, ws, kind, version, data):
        folder = os.path.join(self.dir, "store", ws, kind)
        os.makedirs(folder, exist_ok=True)
        # Renamed into place, so an answer the server is still sending reads the blob it opened.
        with open(os.path.join(folder, f"{version}.new"), "wb") as f:
            f.write(data)
        os.replace(os.path.join(folder, f"{version}.new"), os.path.join(folder, f"{version}.bin"))


def git(cwd, *args):
    done = subprocess.run(["git", "-C", cwd, *args], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"git {' '.join(args)}: {done.stderr}")
    return done.stdout.strip()


def open_blob(key, blob):
    """Opens a sealed blob with python3-cryptography: nonce, ciphertext and tag, no associated data."""
    script = ("import sys\nfrom cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
              "key = bytes.fromhex(sys.argv[1]); b = sys.stdin.buffer.read()\n"
              "sys.stdout.buffer.write(AESGCM(key).decrypt(b[:12], b[12:], None))\n")
    done = subprocess.run(["/usr/bin/python3", "-c", script, key.hex()], input=blob, capture_output=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError("python3-cryptography could not open the blob: " + done.stderr.decode(errors="replace"))
    return done.stdout


def seal_blob(key, plain):
    script = ("import os, sys\nfrom cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
              "key = bytes.fromhex(sys.argv[1]); n = os.urandom(12)\n"
              "sys.stdout.buffer.write(n + AESGCM(key).encrypt(n, sys.stdin.buffer.read(), None))\n")
    done = subprocess.run(["/usr/bin/python3", "-c", script, key.hex()], input=plain, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def entropy_of(phrase):
    script = "import sys\nfrom mnemonic import Mnemonic\nprint(Mnemonic('english').to_entropy(sys.stdin.read().strip()).hex())"
    done = subprocess.run(["/usr/bin/python3", "-c", script], input=phrase, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return bytes.fromhex(done.stdout.strip())


def bad_checksum_variant(words):
    """The phrase with its last word swapped for one whose checksum does not match (one word in
    sixteen still would, so the reference library picks)."""
    script = ("import sys\nfrom mnemonic import Mnemonic\nm = Mnemonic('english'); head = sys.stdin.read().split()[:-1]\n"
              "print(next(' '.join(head + [w]) for w in m.wordlist if not m.check(' '.join(head + [w]))))")
    done = subprocess.run(["/usr/bin/python3", "-c", script], input=" ".join(words), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def argon2_key(entropy):
    """The sync key the argon2 tool derives from the raw entropy bytes."""
    done = subprocess.run(["argon2", "mirefox.seal.r4", "-id", "-t", "3", "-m", "16", "-p", "1", "-l", "32", "-r"],
                          input=entropy, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return bytes.fromhex(done.stdout.decode().strip())


class RelayTestCase(DriveTestCase):
    """An app whose relay, mail and feedback services are local fakes."""

    GTK = False

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.relay = FakeServer("fake_relay_server.py", os.path.join(self.root, "relay"), TOKEN)
        self.addCleanup(self.relay.stop)
        self.mail = FakeServer("fake_mail_server.py", os.path.join(self.root, "mail"))
        self.addCleanup(self.mail.stop)
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        self.opened = os.path.join(self.root, "opened.txt")
        with open(os.path.join(self.bin, "xdg-open"), "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{self.opened}'\n")
        os.chmod(os.path.join(self.bin, "xdg-open"), 0o755)
        self.drive = Drive(self.root)
        self.drive.env.update({
            "CORVANE_RELAY_BASE": self.relay.base,
            "CORVANE_MAIL_BASE": self.mail.base,
            "CORVANE_FEEDBACK_BASE": self.mail.base,
            "PATH": self.bin + os.pathsep + self.drive.env.get("PATH", ""),
            "GIT_AUTHOR_NAME": "Tester", "GIT_AUTHOR_EMAIL": "tester@example.org",
            "GIT_COMMITTER_NAME": "Tester", "GIT_COMMITTER_EMAIL": "tester@example.org",
            "GIT_CONFIG_NOSYSTEM": "1",
        })
        self.home = self.drive.env["HOME"]
        self.drive.start(gtk=self.GTK)

    def opened_pages(self):
        """What the fake xdg-open was asked to open so far, one argument a line."""
        if not os.path.exists(self.opened):
            return ""
        with open(self.opened, encoding="utf-8") as f:
            return f.read()

    def key_file(self):
        return os.path.join(self.home, ".corvane", "sync.key")

    def workspace(self, name, snapshots=0):
        """A git repository with one commit of its own and `snapshots` backup snapshots."""
        path = os.path.realpath(os.path.join(self.root, name))
        os.makedirs(path)
        git(path, "init", "-q")
        with open(os.path.join(path, "a.txt"), "w", encoding="utf-8") as f:
            f.write("one\n")
        git(path, "add", "-A")
        git(path, "commit", "-qm", "first")
        if snapshots:
            self.drive.call("git_backup_enable", {"cwd": path})
            for i in range(1, snapshots):
                with open(os.path.join(path, "a.txt"), "w", encoding="utf-8") as f:
                    f.write(f"change {i}\n")
                self.drive.call("git_backup_snapshot", {"cwd": path, "label": f"snap {i}"})
        return path

    def wait_for(self, predicate, timeout=60.0, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}")
