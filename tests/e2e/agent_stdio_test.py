"""`corvane --agent-stdio` spoken to by an independent client over real pipes: the agent protocol
on this machine's files in a temporary folder, with python's base64 (plus a canonical re-encode)
and unicodedata as the oracles. The client and its table take the command to start, so any agent
server program can be checked against them (see AgentServerChecks)."""

import base64
import json
import os
import platform
import random
import re
import resource
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unicodedata
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drive_util import EXECUTABLE, SOURCE_DIR, isolated_env  # noqa: E402

TIMEOUT = 120


def app_version():
    """The version the app reports of itself (its MCP server's), as the build defines it."""
    with open(os.path.join(SOURCE_DIR, "features", "mcp", "server.h"), encoding="utf-8") as header:
        return re.search(r'kServerVersion = "([^"]+)"', header.read()).group(1)


# Unicode's White_Space property, which the server trims (python's str.isspace also takes the
# information separators U+001C to U+001F).
WHITE_SPACE = "".join(chr(c) for c in [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                                       0x2028, 0x2029, 0x202F, 0x205F, 0x3000])


def line(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode() + b"\n"


def b64(data):
    return base64.b64encode(data).decode()


def python_decodes(text):
    """The oracle's verdict on strict padded Base64: python decodes it and re-encodes the same."""
    try:
        data = base64.b64decode(text, validate=True)
    except ValueError:
        return None
    return data if base64.b64encode(data).decode() == text else None


def ok():
    return {"kind": "ok"}


def err(prefix):
    return ("err", prefix)


# Far above what a server needs, far below what a read without end would take: a server that
# read a device without end fails its allocation instead of taking the machine's memory.
ADDRESS_SPACE = 4 << 30


def bounded_memory():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


class Conversation:
    """One server kept running: each request goes out alone and its answer is awaited, so a
    server that hangs on a request fails the test instead of blocking it."""

    def __init__(self, test, command, **popen):
        self.test = test
        self.server = subprocess.Popen(list(command), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, preexec_fn=bounded_memory, **popen)
        self.pending = b""
        test.addCleanup(self.stop)

    def ask(self, request):
        self.server.stdin.write(line(request))
        self.server.stdin.flush()
        deadline = time.monotonic() + TIMEOUT
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.server.stdout], [], [], max(left, 0))
            if not ready:
                self.test.fail(f"no answer to {request} within {TIMEOUT} s")
            chunk = os.read(self.server.stdout.fileno(), 1 << 20)
            if not chunk:
                self.test.fail(f"the server ended at {request}: status {self.server.wait(TIMEOUT)}, "
                               f"{self.server.stderr.read().decode(errors='replace')}")
            self.pending += chunk
        raw, self.pending = self.pending.split(b"\n", 1)
        return json.loads(raw)

    def finish(self):
        """Ends the input; answers the exit status and standard error."""
        _, stderr = self.server.communicate(timeout=TIMEOUT)
        return self.server.returncode, stderr.decode(errors="replace")

    def stop(self):
        if self.server.poll() is None:
            self.server.kill()
            self.server.wait()
        for stream in (self.server.stdin, self.server.stdout, self.server.stderr):
            if not stream.closed:
                stream.close()


class AgentServerChecks:
    """The protocol table against one server program, mixed into a TestCase that names the
    command, its hello answer and its error prefix."""

    COMMAND = None
    HELLO = None
    ERROR_PREFIX = None  # what the program writes before its error on standard error
    # Links, named pipes and names that are not UTF-8 (a server on another system, e.g. under
    # wine, sets this False and the cases that need them are left out).
    POSIX_FILES = True

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-agent-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.work)
        self.env = isolated_env(self.root)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def session(self, data, args=()):
        """Runs one server on `data`; answers its exit status, its output lines and its stderr."""
        done = subprocess.run(list(self.COMMAND) + list(args), input=data, capture_output=True, cwd=self.work,
                              env=self.env, timeout=TIMEOUT)
        self.assertTrue(done.stdout == b"" or done.stdout.endswith(b"\n"), done.stdout[-200:])
        return done.returncode, done.stdout.splitlines(), done.stderr.decode(errors="replace")

    def check_answer(self, request, raw, expected):
        answer = json.loads(raw)
        self.assertEqual(raw, json.dumps(answer, separators=(",", ":"), ensure_ascii=False).encode())  # compact
        self.assertEqual(list(answer)[0], "kind", raw)  # the tag comes first
        if isinstance(expected, tuple):
            self.assertEqual(answer["kind"], "err", (request, raw))
            self.assertTrue(answer["message"].startswith(expected[1]), (request, answer))
            if expected[1].endswith(": "):
                self.assertGreater(len(answer["message"]), len(expected[1]), answer)  # the reason follows
        elif callable(expected):
            expected(answer)
        else:
            self.assertEqual(answer, expected, request)

    def run_table(self, cases):
        """Sends every request of `cases` in one session (blank lines between them, none after
        the last, which has no line feed either) and pairs the answers with the requests by order."""
        data = b"\n \t\n".join(request for request, _ in cases)
        status, lines, stderr = self.session(data)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stderr, "")
        self.assertEqual(len(lines), len(cases), lines)
        for (request, expected), raw in zip(cases, lines):
            with self.subTest(request=request):
                self.check_answer(request, raw, expected)
        return lines

    def make_fixture(self):
        with open(self.path("five"), "wb") as f:
            f.write(b"hello")
        os.makedirs(self.path("dir", "sub"))
        with open(self.path("dir", "sub", "inner"), "wb") as f:
            f.write(b"x")
        os.makedirs(self.path("empty"))
        if self.POSIX_FILES:
            os.symlink("dir", self.path("dirlink"))
            os.symlink("nowhere", self.path("dangling"))
        with open(self.path("keep"), "wb") as f:
            f.write(b"untouched")

    def test_the_protocol_table(self):
        self.make_fixture()
        req = lambda **o: line(o).rstrip(b"\n")  # noqa: E731
        mtime = int(os.lstat(self.path("five")).st_mtime)

        def dir_attrs(answer):
            self.assertEqual(list(answer), ["kind", "attrs"])
            self.assertEqual(list(answer["attrs"]), ["kind", "size", "mtime", "readonly"])
            self.assertEqual(answer["attrs"]["kind"], "dir")

        def five_listing(answer):
            self.assertEqual(answer["kind"], "entries")
            names = {e["name"]: e for e in answer["entries"]}
            self.assertEqual(names["five"], {"name": "five", "kind": "file", "size": 5, "mtime": mtime})
            if self.POSIX_FILES:
                self.assertEqual(names["dirlink"]["kind"], "symlink")
            self.assertEqual(names["dir"]["kind"], "dir")
            self.assertNotIn(".", names)
            for entry in answer["entries"]:
                self.assertEqual(list(entry), ["name", "kind", "size", "mtime"])

        cases = [
            (req(op="hello"), self.HELLO),
            (req(op="hello", path="x"), self.HELLO),
            (b'{"op":"hello"}\r', self.HELLO),
            (b"not json", err("bad request: ")),
            (b"5", err("bad request: ")),
            (b'{"path":"five"}', err("bad request: ")),
            (req(op="read_dir", path="."), err("bad request: ")),
            (b'{"op":"mkdir","path":"two-a"}{"op":"mkdir","path":"two-b"}', err("bad request: ")),
            (req(op="readRange", path="five", off=0), err("bad request: missing field `len`")),
            (b'{"op":"readRange","path":"five","off":0,"len":1,"len":2}', err("bad request: duplicate field `len`")),
            (b'{"op":"readRange","path":"five","off":-1,"len":1}', err("bad request: ")),
            (b'{"op":"readRange","path":"five","off":1.5,"len":1}', err("bad request: ")),
            (b'{"op":"readRange","path":"five","off":"1","len":1}', err("bad request: ")),
            (req(op="readDir", path=".", root="/"), five_listing),
            (req(op="stat", path="dir"), dir_attrs),
            (req(op="stat", path="missing"), err("not found: ")),
            (req(op="stat", path="five/x"), err("io error: ")),
            (req(op="readFile", path="five"), {"kind": "bytes", "data": b64(b"hello")}),
            (req(op="readRange", path="five", off=2, len=10), {"kind": "bytes", "data": b64(b"llo")}),
            (req(op="readRange", path="five", off=5, len=1), {"kind": "bytes", "data": ""}),
            (req(op="readRange", path="five", off=99, len=1), {"kind": "bytes", "data": ""}),
            (req(op="readRange", path="five", off=0, len=0), {"kind": "bytes", "data": ""}),
            (req(op="readRange", path="five", off=1, len=2**64 - 1), {"kind": "bytes", "data": b64(b"ello")}),
            (req(op="readRange", path="missing", off=0, len=0), err("not found: ")),
            (req(op="write", path="keep", data="aGk"), err("io error: bad base64: ")),
            (req(op="write", path="keep", data="aGk=\n"), err("io error: bad base64: ")),
            (req(op="write", path="keep", data="-_8="), err("io error: bad base64: ")),
            (req(op="write", path="new", data=b64(b"a\nb")), ok()),
            (req(op="readFile", path="new"), {"kind": "bytes", "data": b64(b"a\nb")}),
            (req(op="write", path="emptied", data=""), ok()),
            (req(op="write", path="nodir/f", data=""), err("not found: ")),
            (req(op="mkdir", path="m/n/o"), ok()),
            (req(op="mkdir", path="m/n/o"), ok()),
            (req(op="remove", path="dir", recursive=False), err("io error: ")),
            (req(op="remove", path="empty", recursive=False), ok()),
            (req(op="remove", path="missing", recursive=False), err("not found: ")),
            (req(op="rename", **{"from": "new", "to": "renamed"}), ok()),
            (req(op="exists", path="renamed"), {"kind": "bool", "value": True}),
            (req(op="exists", path="missing"), {"kind": "bool", "value": False}),
            (req(op="readDir", path="missing"), err("not found: ")),
        ]
        if self.POSIX_FILES:
            cases += [
                (req(op="stat", path="dirlink"), lambda a: self.assertEqual(a["attrs"]["kind"], "symlink")),
                (req(op="remove", path="dirlink", recursive=True), ok()),
                (req(op="exists", path="dangling"), {"kind": "bool", "value": False}),
            ]
        # The last request has no line feed and is answered all the same.
        cases.append((req(op="exists", path="five"), {"kind": "bool", "value": True}))
        self.run_table(cases)
        self.assertFalse(os.path.exists(self.path("two-a")) or os.path.exists(self.path("two-b")))
        with open(self.path("keep"), "rb") as f:
            self.assertEqual(f.read(), b"untouched")
        self.assertEqual(os.path.getsize(self.path("emptied")), 0)
        self.assertTrue(os.path.isdir(self.path("m", "n", "o")))
        self.assertTrue(os.path.isdir(self.path("dir", "sub")))  # neither refused nor through the link
        self.assertFalse(self.POSIX_FILES and os.path.lexists(self.path("dirlink")))  # removed as a link
        self.assertTrue(os.path.exists(self.path("renamed")) and not os.path.exists(self.path("new")))

    def test_base64_agrees_with_the_python_oracle(self):
        texts = ["", "aA==", "aGk=", "aGk", "aGl=", "aA=", "a===", "====", "+/8=", "-_8=", "aGk=aGk=",
                 "aGk==", "=aGk", "aG k=", "aGk=\n", "YWJj", "YWJjZA==", "YWJjZB==", "YWJjZGU=", "YWJjZGV=",
                 "\u00e9AAA", "AAAA" * 1000, "////", "AA==AA==", "QQ", "QUI=", "QUJD\r\n"]
        cases = []
        for index, text in enumerate(texts):
            name = f"b{index}"
            with open(self.path(name), "wb") as f:
                f.write(b"before")
            cases.append((line({"op": "write", "path": name, "data": text}).rstrip(b"\n"), None))
        status, lines, stderr = self.session(b"".join(request + b"\n" for request, _ in cases))
        self.assertEqual((status, stderr), (0, ""))
        self.assertEqual(len(lines), len(texts))
        for index, (text, raw) in enumerate(zip(texts, lines)):
            with self.subTest(text=text):
                decoded = python_decodes(text)
                answer = json.loads(raw)
                with open(self.path(f"b{index}"), "rb") as f:
                    content = f.read()
                if decoded is None:
                    self.assertEqual(answer["kind"], "err")
                    self.assertTrue(answer["message"].startswith("io error: bad base64: "), answer)
                    self.assertEqual(content, b"before")
                else:
                    self.assertEqual(answer, ok())
                    self.assertEqual(content, decoded)

    # Needs names that are not UTF-8 and a named pipe: a server on another system leaves this
    # check out (by setting it to None), as the Windows agent's does.
    def test_names_come_in_nfc_with_replacement_for_bad_bytes(self):
        decomposed = "cafe\u0301"
        for name in (decomposed.encode(), b"bad\xffname", "line\nbreak".encode()):
            with open(os.path.join(self.work.encode(), name), "wb") as f:
                f.write(b"1")
        os.mkfifo(self.path("pipe"))
        status, lines, stderr = self.session(line({"op": "readDir", "path": "."}))
        self.assertEqual((status, stderr, len(lines)), (0, "", 1))
        answer = json.loads(lines[0])
        kinds = {e["name"]: e["kind"] for e in answer["entries"]}
        self.assertEqual(sorted(kinds), sorted([unicodedata.normalize("NFC", decomposed), "bad\ufffdname",
                                                "line\nbreak", "pipe"]))
        self.assertEqual(kinds["pipe"], "other")

    def test_a_large_file_travels_in_one_line_each_way(self):
        data = os.urandom(3 << 20) + b"\n" * 1000
        status, lines, stderr = self.session(
            line({"op": "write", "path": "big", "data": b64(data)}) + line({"op": "readFile", "path": "big"}))
        self.assertEqual((status, stderr), (0, ""))
        self.assertEqual(json.loads(lines[0]), ok())
        self.assertEqual(base64.b64decode(json.loads(lines[1])["data"], validate=True), data)

    def test_ten_thousand_mutated_lines_get_one_answer_each(self):
        self.make_fixture()
        # Only requests that read: no mutation of one or two bytes turns them into one that writes.
        seeds = [line(o).rstrip(b"\n") for o in (
            {"op": "hello"}, {"op": "readDir", "path": "."}, {"op": "stat", "path": "dirlink"},
            {"op": "readFile", "path": "five"}, {"op": "readRange", "path": "five", "off": 1, "len": 3},
            {"op": "exists", "path": "missing"}, {"op": "readDir", "path": "dir"})]
        pieces = [b" ", b"\t", b"\r", b"\n", b"\x00", b"{", b"}", b'"', b",", b":", b"1", b"-", b".", b"e",
                  "\u3000".encode(), "\u00e9".encode(), b"\\", b"[", b"\x1f"]
        rng = random.Random(47)
        data = b""
        expected = 0
        for _ in range(10000):
            text = bytearray(rng.choice(seeds))
            for _ in range(rng.randint(0, 2)):
                at = rng.randrange(len(text) + 1)
                how = rng.randrange(4)
                if how == 0:
                    text[at:at] = rng.choice(pieces)
                elif how == 1:
                    del text[at:at + rng.randint(1, 3)]
                elif how == 2:
                    text[at:at + 1] = rng.choice(pieces)
                else:
                    del text[at:]
            parts = [p[:-1] if p.endswith(b"\r") else p for p in bytes(text).split(b"\n")]
            try:
                texts = [p.decode() for p in parts]
            except UnicodeDecodeError:
                continue  # a cut through a character: the line below checks that case
            data += bytes(text) + b"\n"
            expected += sum(1 for t in texts if t.strip(WHITE_SPACE))
        status, answers, stderr = self.session(data + b'{"op":"hello","x":"\xc0\xaf"}\n' + line({"op": "hello"}))
        self.assertEqual(status, 1, stderr)
        self.assertEqual(len(answers), expected)
        for raw in answers:
            answer = json.loads(raw)
            self.assertEqual(list(answer)[0], "kind", raw)
            self.assertIn(answer["kind"], ("hello", "entries", "attrs", "bytes", "bool", "err"), raw)

    def test_pipes_devices_and_its_own_streams_are_refused_and_the_server_goes_on(self):
        os.mkfifo(self.path("lonely"))  # nobody at either end
        os.mkfifo(self.path("busy"))  # both ends held here: a read would wait for bytes for ever
        busy = os.open(self.path("busy"), os.O_RDWR)
        self.addCleanup(os.close, busy)
        pipe = "io error: not a regular file (a named pipe)"
        device = "io error: not a regular file (a character device)"
        huge = 2 ** 64 - 1
        data = b64(b"INJECTED\n")
        cases = [
            ({"op": "write", "path": "lonely", "data": data}, pipe),
            ({"op": "write", "path": "busy", "data": data}, pipe),
            ({"op": "readFile", "path": "busy"}, pipe),
            ({"op": "readRange", "path": "busy", "off": 0, "len": 4}, pipe),
            ({"op": "readFile", "path": "/dev/zero"}, device),
            ({"op": "readRange", "path": "/dev/zero", "off": 0, "len": huge}, device),
            ({"op": "readFile", "path": "/dev/urandom"}, device),
            ({"op": "readRange", "path": "/dev/urandom", "off": 0, "len": huge}, device),
            ({"op": "readFile", "path": "/dev/full"}, device),
            ({"op": "write", "path": "/dev/full", "data": data}, device),
        ]
        # Its own streams are pipes here.
        for path in ("/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2", "/dev/stdin", "/dev/stdout",
                     "/dev/stderr"):
            cases.append(({"op": "readFile", "path": path}, pipe))
            cases.append(({"op": "readRange", "path": path, "off": 0, "len": 4}, pipe))
            cases.append(({"op": "write", "path": path, "data": data}, pipe))
        talk = Conversation(self, self.COMMAND, cwd=self.work, env=self.env)
        for request, expected in cases:
            with self.subTest(request=request):
                self.assertEqual(talk.ask(request), {"kind": "err", "message": expected})
                self.assertIsNone(talk.server.poll())
                self.assertEqual(talk.ask({"op": "hello"}), self.HELLO)
        # Regular files as ever, and the answers still pair with their requests.
        self.assertEqual(talk.ask({"op": "write", "path": "five", "data": b64(b"hello")}), ok())
        self.assertEqual(talk.ask({"op": "readFile", "path": "five"}), {"kind": "bytes", "data": b64(b"hello")})
        self.assertEqual(talk.ask({"op": "readRange", "path": "five", "off": 1, "len": huge}),
                         {"kind": "bytes", "data": b64(b"ello")})
        self.assertEqual(talk.finish(), (0, ""))

    def test_its_own_streams_are_refused_also_as_regular_files(self):
        own_input = "io error: refused: this is the serving process's own standard input"
        own_output = "io error: refused: this is the serving process's own standard output"
        data = b64(b"INJECTED\n")
        cases = [
            ({"op": "readFile", "path": "/proc/self/fd/0"}, own_input),
            ({"op": "readFile", "path": "/dev/stdin"}, own_input),
            ({"op": "readRange", "path": "/proc/self/fd/0", "off": 0, "len": 100}, own_input),
            ({"op": "write", "path": "/dev/stdin", "data": data}, own_input),
            ({"op": "readFile", "path": "/proc/self/fd/1"}, own_output),
            ({"op": "write", "path": "/dev/stdout", "data": data}, own_output),
            ({"op": "write", "path": "/proc/self/fd/1", "data": data}, own_output),
            ({"op": "write", "path": "answers", "data": data}, own_output),  # the same file by its name
        ]
        requests = b"".join(line(request) for request, _ in cases) + line({"op": "hello"})
        with open(self.path("requests"), "wb") as f:
            f.write(requests)
        with open(self.path("requests"), "rb") as stdin, open(self.path("answers"), "wb") as stdout:
            done = subprocess.run(list(self.COMMAND), stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                  cwd=self.work, env=self.env, timeout=TIMEOUT, preexec_fn=bounded_memory)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        with open(self.path("requests"), "rb") as f:
            self.assertEqual(f.read(), requests)
        with open(self.path("answers"), "rb") as f:
            answers = [json.loads(raw) for raw in f.read().splitlines()]
        self.assertEqual(answers, [{"kind": "err", "message": expected} for _, expected in cases] + [self.HELLO])

    def test_a_nul_in_a_path_is_refused_and_nothing_is_touched(self):
        # The system calls read a path only up to a NUL byte: "keep\0.bak" would be "keep".
        files = {"keep": b"kept", "f": b"still here"}
        for name, data in files.items():
            with open(self.path(name), "wb") as f:
                f.write(data)
        req = lambda **o: line(o).rstrip(b"\n")  # noqa: E731
        refused = lambda member: {"kind": "err", "message": f"bad request: {member} contains a NUL byte"}  # noqa: E731
        self.run_table([
            (req(op="write", path="keep\0.bak", data=b64(b"new")), refused("path")),
            (req(op="write", path=self.path("keep") + "\0", data=b64(b"new")), refused("path")),
            (req(op="remove", path="f\0.old", recursive=False), refused("path")),
            (req(op="remove", path="\0f", recursive=True), refused("path")),
            (req(op="rename", **{"from": "f\0.old", "to": "moved"}), refused("from")),
            (req(op="rename", **{"from": "f", "to": "keep\0.bak"}), refused("to")),
            (req(op="mkdir", path="f\0/sub"), refused("path")),
            (req(op="readFile", path="keep\0.bak"), refused("path")),
            (req(op="hello"), self.HELLO),  # the server goes on
        ])
        self.assertEqual(sorted(os.listdir(self.work)), sorted(files))
        for name, data in files.items():
            with open(self.path(name), "rb") as f:
                self.assertEqual(f.read(), data, name)

    def test_a_reader_error_quoting_part_of_a_character_is_still_answered(self):
        status, lines, stderr = self.session('{"op":"hello"}\u00e9\n{"op":"hello"}\n'.encode())
        self.assertEqual((status, stderr, len(lines)), (0, "", 2))
        answer = json.loads(lines[0])
        self.assertEqual(answer["kind"], "err", answer)
        self.assertTrue(answer["message"].startswith("bad request: "), answer)
        self.assertEqual(json.loads(lines[1]), self.HELLO)

    def test_empty_input_gives_no_output(self):
        self.assertEqual(self.session(b""), (0, [], ""))
        self.assertEqual(self.session(b"\n\r\n \t \n"), (0, [], ""))

    def test_a_line_that_is_not_utf8_ends_the_server(self):
        data = line({"op": "hello"}) + line({"op": "mkdir", "path": "made"}) + b'{"op":"mkdir","path":"\xff"}\n'
        data += line({"op": "mkdir", "path": "after"})
        status, lines, stderr = self.session(data)
        self.assertEqual(status, 1)
        self.assertEqual(len(lines), 2)
        self.assertEqual(json.loads(lines[1]), ok())
        self.assertTrue(stderr.startswith(self.ERROR_PREFIX) and stderr.endswith("\n") and stderr.count("\n") == 1,
                        stderr)
        self.assertFalse(os.path.exists(self.path("after")))

    def test_a_closed_output_fails_the_write_after_the_request_ran(self):
        server = subprocess.Popen(list(self.COMMAND), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, cwd=self.work, env=self.env)
        server.stdout.close()
        _, stderr = server.communicate(line({"op": "mkdir", "path": "made"}), timeout=TIMEOUT)
        self.assertEqual(server.returncode, 1, stderr)  # an error of the write, not SIGPIPE
        self.assertTrue(stderr.decode().startswith(self.ERROR_PREFIX), stderr)
        self.assertTrue(os.path.isdir(self.path("made")))


class AgentStdioModeTest(AgentServerChecks, unittest.TestCase):
    COMMAND = (EXECUTABLE, "--agent-stdio")
    HELLO = {"kind": "hello", "version": app_version(), "os": platform.system().lower(), "arch": platform.machine()}
    ERROR_PREFIX = "corvane --agent-stdio exited with error: "

    def test_the_switch_serves_anywhere_among_the_arguments(self):
        for args in (["--agent-stdio"], ["--verbose", "--agent-stdio"], ["--agent-stdio", "extra", "words"]):
            with self.subTest(args=args):
                done = subprocess.run([EXECUTABLE] + args, input=line({"op": "hello"}), capture_output=True,
                                      cwd=self.work, env=self.env, timeout=TIMEOUT)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual(json.loads(done.stdout), self.HELLO)

    def test_the_mode_maps_no_gui_module(self):
        server = subprocess.Popen([EXECUTABLE, "--agent-stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, cwd=self.work, env=self.env)
        try:
            server.stdin.write(line({"op": "hello"}))
            server.stdin.flush()
            ready, _, _ = select.select([server.stdout], [], [], TIMEOUT)
            self.assertTrue(ready, "no answer to hello")
            self.assertEqual(json.loads(server.stdout.readline()), self.HELLO)
            # Still serving: the next request would be read from here on.
            with open(f"/proc/{server.pid}/maps", encoding="utf-8", errors="replace") as maps:
                mapped = maps.read()
            self.assertIn("corvane", mapped)
            self.assertNotIn("libcorvane-app.so", mapped)
            self.assertNotIn("libgtk", mapped)
        finally:
            server.stdin.close()
            deadline = time.monotonic() + TIMEOUT
            while server.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            if server.poll() is None:
                server.kill()
            server.stdout.close()
            server.stderr.close()
        self.assertEqual(server.returncode, 0)


if __name__ == "__main__":
    unittest.main()
