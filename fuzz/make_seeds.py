#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/NAME/seed-*) from the project's own
test cases: the string literals of the tests that exercise each reader, and for the MCP argument
decoder one call per tool of the catalogue built from its argument type. Inputs a fuzzer found
(crash-*, regression inputs) are kept; only seed-* files are rewritten.

    fuzz/make_seeds.py
"""

import ast
import glob
import hashlib
import json
import os
import re

REPO = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
CORPUS = os.path.join(REPO, "fuzz", "corpus")


def literals(*paths):
    """Every C++ string literal, plain and raw, in the files (adjacent literals are not joined)."""
    found = []
    for path in paths:
        with open(os.path.join(REPO, path), encoding="utf-8") as f:
            text = f.read()
        found += re.findall(r'R"\((.*?)\)"', text, flags=re.S)
        for m in re.finditer(r'(?<![R\w])"((?:[^"\\\n]|\\.)*)"', text):
            try:
                found.append(ast.literal_eval('"' + m.group(1) + '"'))
            except (ValueError, SyntaxError):
                pass
    return found


def write(name, inputs):
    folder = os.path.join(CORPUS, name)
    os.makedirs(folder, exist_ok=True)
    for entry in os.listdir(folder):
        if entry.startswith("seed-"):
            os.remove(os.path.join(folder, entry))
    seen = set()
    for data in inputs:
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        if not data or data in seen or len(data) > 4096:
            continue
        seen.add(data)
        with open(os.path.join(folder, "seed-" + hashlib.sha1(data).hexdigest()[:16]), "wb") as f:
            f.write(data)
    return len(seen)


def tarball(members, compress=True):
    """A tar archive of (name, kind, text or link target) members, gzip-compressed unless asked
    not to; every time stamp 0, so the seeds are the same on every run."""
    import gzip
    import io
    import tarfile
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, kind, value in members:
            info = tarfile.TarInfo(name)
            info.mtime = 0
            body = None
            if kind == "file":
                body = value.encode("utf-8")
                info.size = len(body)
            elif kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
            elif kind == "symlink":
                info.type, info.linkname = tarfile.SYMTYPE, value
            elif kind == "hardlink":
                info.type, info.linkname = tarfile.LNKTYPE, value
            elif kind == "device":
                info.type, info.devmajor, info.devminor = tarfile.CHRTYPE, 1, 3
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
            tar.addfile(info, io.BytesIO(body) if body is not None else None)
    data = raw.getvalue().rstrip(b"\0")
    # Two zero blocks end the archive; the rest of the record is padding the reader does not need.
    data += b"\0" * (-len(data) % 512 + 1024)
    return gzip.compress(data, mtime=0) if compress else data


def archive_seeds(top, inside):
    """Archives for the archive readers: a plain package, and hostile members beside it."""
    hostile = [
        (inside + "ok.txt", "file", "ok\n"),
        (inside + "../../../escape.txt", "file", "x"),
        ("/" + inside + "absolute.txt", "file", "x"),
        ("/tmp/absolute.txt", "file", "x"),
        (inside + "sym", "symlink", "/tmp"),
        (inside + "sym/through.txt", "file", "x"),
        (inside + "rel", "symlink", "../../.."),
        (inside + "hard", "hardlink", "/etc/hostname"),
        (inside + "hard2", "hardlink", inside + "ok.txt"),
        (inside + "dev", "device", None),
        (inside + "fifo", "fifo", None),
        (inside + "sub", "dir", None),
        (inside + "sub/deep.txt", "file", "deep\n"),
    ]
    plain = [(top, "dir", None), (inside, "dir", None), (inside + "README.md", "file", "# seed\n"),
             (inside + "a/b.txt", "file", "b\n"), (top + "sibling-2/x.txt", "file", "x")]
    out = [tarball(plain), tarball(hostile), tarball(plain + hostile, compress=False)]
    out += [tarball(hostile[i:i + 1], compress=False) for i in range(len(hostile))]
    return out


def snapshot_seeds():
    """Workspace-state snapshots as GNU tar, bsdtar and our own writer make them: carried names, a
    long name, and names that must never be read (a folder, "..", the key, a conflict copy)."""
    import shutil
    import subprocess
    import tempfile
    names = ["events.jsonl", "chat-current.json", "sync.key", "notes.json.conflict-17", "x.tmp",
             "n" * 120 + ".json"]
    out = []
    with tempfile.TemporaryDirectory() as top:
        root = os.path.join(top, ".corvane")
        os.makedirs(os.path.join(root, "cw"))
        for name in names + ["cw/state.json"]:
            with open(os.path.join(root, name), "w") as f:
                f.write('{"ts":1}\n')
            os.utime(os.path.join(root, name), (1700000000, 1700000000))
        os.utime(os.path.join(root, "cw"), (1700000000, 1700000000))
        runs = [["tar", "--format=gnu", "-b1", "--owner=0", "--group=0", "--numeric-owner", "-cf", "-"],
                ["tar", "--format=gnu", "-b1", "--owner=0", "--group=0", "--numeric-owner", "-cf", "-", "-P",
                 "--transform=s|^|../|"],
                ["bsdtar", "--format=gnutar", "-b", "1", "--uid", "0", "--gid", "0", "--uname", "", "--gname", "", "-cf", "-"],
                ["bsdtar", "--format=pax", "-b", "1", "--uid", "0", "--gid", "0", "--uname", "", "--gname", "", "-cf", "-"]]
        for run in runs:
            if not shutil.which(run[0]):
                continue
            for chosen in (names[:2], names[2:], ["cw/state.json", names[5]], ["cw", names[0]]):
                done = subprocess.run(run + chosen, cwd=root, capture_output=True)
                if done.returncode == 0:
                    out.append(done.stdout)

    def header(name, size, mtime, kind):
        block = bytearray(512)
        raw = name.encode()[:100]
        block[:len(raw)] = raw
        block[100:108] = b"0000600\0"
        block[124:136] = b"%011o\0" % size
        block[136:148] = b"%011o\0" % mtime
        block[156:157] = kind
        block[257:265] = b"ustar  \0"
        block[148:156] = b" " * 8
        block[148:156] = b"%06o\0 " % sum(block)
        return bytes(block)

    def ours(entries):
        data = b""
        for name, body in entries:
            if len(name.encode()) > 100:
                data += header("././@LongLink", len(name.encode()) + 1, 0, b"L")
                data += (name.encode() + b"\0").ljust(-(-(len(name.encode()) + 1) // 512) * 512, b"\0")
            data += header(name, len(body), 1700000000, b"\0")
            data += body.ljust(-(-len(body) // 512) * 512, b"\0")
        return data + b"\0" * 1024

    out += [ours([("events.jsonl", b'{"ts":1,"a":1}\n{"ts":2}\n'), ("notes.json", b"{}")]),
            ours([("n" * 150 + ".json", b"long"), ("chat-current.json", b'{"threads":[]}')]),
            ours([("../up.json", b"x"), ("cw/state.json", b"x"), (".", b""), ("relay-id", b"ab")]), ours([])]
    return out


def phrase_seeds():
    """Typed phrases: the key table's, spaced every way the reader must accept, and near misses; a
    first byte 0xff makes the rest entropy instead."""
    zero = " ".join(["abandon"] * 11 + ["about"])
    table = [zero, "legal winner thank year wave sausage worth useful legal winner thank yellow",
             " ".join(["zoo"] * 11 + ["wrong"]), " ".join(["abandon"] * 23 + ["art"]),
             " ".join(["abandon"] * 14 + ["address"]), " ".join(["abandon"] * 17 + ["agent"]),
             " ".join(["abandon"] * 20 + ["admit"])]
    spaced = [zero.replace(" ", "  ", 1).replace(" ", "\t", 3), zero.replace(" ", "\n"),
              "\u00a0" + zero.replace(" ", "\u3000") + "\u2028", zero.replace(" ", "\u00a0\u0085")]
    wrong = [zero.replace("about", "abandon"), zero.replace("abandon", "Abandon", 1), zero + " about",
             " ".join(["abandon"] * 12), zero.replace(" ", ""), "abandon\u200babout", "", " \t\n"]
    entropy = [b"\xff" + bytes([v]) * n for v in (0, 0x7f, 0xff) for n in (16, 20, 24, 28, 32, 15, 33)]
    return table + spaced + wrong + entropy


def sample(kind, field, types):
    return {
        "text": "a b/c.md", "double": 1.5, "float": 0.25, "int32": -3, "uint32": 7, "uint64": 9007199254740993,
        "uint": 2, "boolean": True, "text_list": ["x", "y"], "double_list": [0.5, 2], "four_floats": [0, 0, 1, 1],
        "any": {"k": [1, None]},
        "record_list": [record(types[field.get("of")], types)] if field.get("of") in types else [],
    }.get(kind, None)


def record(type_, types):
    return {f["name"]: sample(f["kind"], f, types) for f in type_["fields"]}


def mcp_seeds():
    with open(os.path.join(REPO, "features", "mcp", "catalogue.json"), encoding="utf-8") as f:
        catalogue = json.load(f)
    types = {t["name"]: t for t in catalogue["types"]}
    seeds = []
    for index, tool in enumerate(catalogue["tools"]):
        if index > 255:
            break
        prefix = bytes([index])
        seeds.append(prefix + b"{}")
        args = types.get(tool.get("arguments"))
        if args:
            full = record(args, types)
            seeds.append(prefix + json.dumps(full).encode())
            seeds.append(prefix + json.dumps(list(full.values())).encode())
    return seeds


def known_hosts_seeds():
    """Queries (port, host, key type, key data) before known-hosts texts: the test cases' lines,
    and a file in the form OpenSSH writes, plain and with hashed names (fixed salts, so the seeds
    are the same on every run)."""
    import base64
    import hmac
    key = "AAAAC3NzaC1lZDI1NTE5AAAAIFLSjeAYMKU0Ysa0UCFRB85A2uhUT3DsBiRcxiQOkLXh"

    def hashed(name, seed):
        salt = hashlib.sha1(seed.encode()).digest()
        digest = hmac.new(salt, name.encode(), hashlib.sha1).digest()
        return "|1|" + base64.b64encode(salt).decode() + "|" + base64.b64encode(digest).decode()

    names = ["build-box", "[build-box]:2222", "10.0.0.5", "[10.0.0.5]:2222", "db.lab"]
    plain = "".join(f"{n} ssh-ed25519 {key}\n" for n in names)
    plain += f"*.lab,node-? ecdsa-sha2-nistp256 AAAAE2VjZHNh\n@revoked * ssh-ed25519 {key[:-4]}AAAA\n"
    plain += "@cert-authority *.lab ssh-ed25519 AAAACA\n# comment\n[build-box]:22 ssh-rsa AAAAB3NzaC1yc2E\n"
    hashed_file = "".join(f"{hashed(n, n)} ssh-ed25519 {key}\n" for n in names)
    texts = [s for s in literals("tests/features/remote/known_hosts_test.cpp")
             if " ssh-" in s or "|1|" in s or s.startswith("@")]
    texts += [plain, hashed_file, plain.replace("\n", "\r\n"), plain.replace("\n", "\r"), "\0" * 64 + plain,
              "\udcff\udcfe\n" + hashed_file, "*" * 3000 + "b ssh-ed25519 K\n"]
    queries = [(22, "build-box", "ssh-ed25519", "KEYA"), (2222, "build-box", "ssh-ed25519", "KEYA"),
               (22, "db.lab", "ssh-ed25519", "KEYA"), (2222, "10.0.0.5", "ssh-ed25519", key),
               (22, "build-box", "ssh-rsa", key), (2200, "node-7", "ecdsa-sha2-nistp256", "AAAAE2VjZHNh")]
    seeds = []
    for index, text in enumerate(texts):
        body = text.encode("utf-8", "surrogateescape")
        # The test cases each with two of the queries, the whole files with every one.
        chosen = queries if index >= len(texts) - 7 else [queries[index % 2], queries[2 + index % 4]]
        for port, host, kind, data in chosen:
            head = port.to_bytes(2, "little") + f"{host}\n{kind}\n{data}\n".encode()
            seeds.append(head + body)
    return seeds


def live_seeds():
    """The live channel's readers: Authorization values, request heads, upload descriptions,
    pairing bodies and device files, from the service's own test cases and a few near misses."""
    import base64
    owner = "a" * 64
    tests = literals("tests/features/live/live_test.cpp", "tests/features/live/service_test.cpp")
    values = [s for s in tests if s.lower().startswith(("bearer", "basic"))]
    values += ["Bearer " + owner, "bearer  " + owner + " ", "BEARER\t" + owner, "Bearer", "Bearer ", "Bearer \x7f",
               "Token " + owner, "bearer " + "b" * 64, "Bearer " + owner + "\xc3\xa9"]
    device = ('{\n  "token": "t",\n  "device_id": "a1",\n  "name": "P",\n  "platform": "android",\n'
              '  "created_at": 5,\n  "role": "",\n  "node_tokens": {\n    "n": "x"\n  }\n}')
    devices = [device, '{"token":"t","token":"u","device_id":"a"}', '{"token":"","device_id":"a"}',
               '{"device_id":"a"}', '{"token":"t","device_id":"a/b","role":"node"}', '{"token":"t","device_id":"x","created_at":-1}',
               '{"token":"t","device_id":"x","node_tokens":{"a":1}}', '[]', '', '\ufeff{"token":"t","device_id":"x"}']
    bearer = ([b"\x00" + v.encode("utf-8", "surrogateescape") for v in values]
              + [b"\x01100.64.0.1\n", b"\x01192.168.1.5\n", b"\x01100.127.255.255", b"\x01100.128.0.1\n",
                 b"\x01 100.64.0.1 \nfd7a::1\n"]
              + [b"\x02" + d.encode() for d in devices])

    heads = []
    for method, path in (("GET", "/live/health"), ("POST", "/live/query"), ("POST", "/live/control"),
                         ("POST", "/live/upload"), ("POST", "/live/pair"), ("GET", "/live/other"), ("PUT", "/live/pair")):
        for auth in ("", "Authorization: Bearer " + owner + "\r\n", "Authorization: bearer  " + "c" * 64 + "\r\n",
                     "Authorization: Bearer wrong\r\n"):
            for length in ("", "Content-Length: 10\r\n", "Content-Length: 536870913\r\n", "Transfer-Encoding: chunked\r\n"):
                heads.append(f"{method} {path}?x=1 HTTP/1.1\r\nHost: t\r\n{auth}{length}\r\n")
    heads += ["GET /live/health HTTP/1.0\r\n\r\n", "GET  /live/health HTTP/1.1\r\n\r\n",
              "GET /live/health HTTP/1.1\r\nAuthorization: Bearer a\r\nAuthorization: Bearer " + owner + "\r\n\r\n",
              "POST /live/pair HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
              "GET ? HTTP/1.1\r\n\r\n", "GET /live/health HTTP/1.1\r\nX: \x00\r\n\r\n"]

    def b64(text):
        return base64.b64encode(text.encode()).decode()
    metas = [s for s in tests if s.startswith("{") and "stem" in s]
    metas += ['{"stem":"rec.2024","op":"","ext":"wav","memo":true}', '{"stem":"a..b"}', '{"stem":".."}',
              '{"stem":"a","ext":"tar.gz"}', '{"stem":"a","ext":"\\\\"}', '["stem"]', '{"stem":5}', '{"stem":"\u00e9"}',
              '{"stem":"a","stem":"b"}']
    upload = ([bytes([3]) + m.encode() for m in metas] + [bytes([1]) + b64(m).encode() for m in metas]
              + [bytes([1]) + b64(metas[0])[:-1].encode(), b"\x01not base64!", bytes([2]) + metas[0].encode(), b"\x00"])

    bodies = [s for s in tests if s.startswith("{") and ("code" in s or s == "{}")]
    bodies += ['{"code":"' + "e" * 64 + '","name":" Pixel ","platform":"android"}', '{"code":' + '"e' * 2 + '"}',
               '{"code":["x"]}', '{"code":null,"name":5}', '["code"]', '{"code":', '{"a":1,"a":2}', '"e"']
    pair = [bytes([kind]) + b.encode() for b in bodies for kind in (0, 1)] + [b"\x03{}", b"\x04{}", b"\x05{}"]
    return {"live_bearer": bearer, "live_request_head": heads, "live_upload_meta": upload,
            "live_pair_body": pair, "live_device_file": devices}


def sealed_seeds():
    """Blobs opened with the target's key: sealings of short texts made here (a first byte 0 keeps
    them as they are), the same texts for the target to seal and alter (a first byte 1, then the
    place and the bits), and blobs of every length around the smallest one."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    key = bytes((1 + 7 * i) & 0xff for i in range(32))
    texts = [b"", b"x", b"events.jsonl", bytes(range(256)), b"\xff" * 40, "caf\u00e9 \U0001f600".encode()]
    sealed = []
    for index, text in enumerate(texts):
        nonce = hashlib.sha1(b"nonce" + bytes([index])).digest()[:12]
        sealed.append(nonce + AESGCM(key).encrypt(nonce, text, None))
    seeds = [b"\x00" + blob for blob in sealed]
    seeds += [b"\x00" + bytes(n) for n in (0, 1, 12, 27, 28, 29, 44)]
    seeds += [b"\x00" + sealed[3][:-1], b"\x00" + sealed[3][1:], b"\x00" + b"\x01" + sealed[2][1:]]
    seeds += [b"\x01" + bytes([place, bits]) + text for text in texts for place, bits in ((0, 1), (13, 0x80), (255, 0))]
    return seeds


def relay_seeds():
    """The relay's answers behind each status the client meets (the first byte): the client tests'
    bodies, list answers with every field kind, and failure bodies with and without a detail."""
    bodies = [s for s in literals("tests/features/relay/relay_client_test.cpp", "tests/features/relay/relay_backup_test.cpp")
              if s.lstrip().startswith(("{", "["))]
    bodies += ['{"workspaces":[{"ws":"ab12","last_at":1700000000,"bytes":10,"versions":2},{"ws":5,"last_at":-5},'
               '{"last_at":18446744073709551615,"bytes":-1,"versions":1.5},null,[],"x"]}',
               '{"versions":[{"ver":3,"ts":1.5,"bytes":99},{"ver":"4","ts":"x"},{"ver":9223372036854775808,"ts":-9223372036854775808}]}',
               '{"version":7,"dropped":2}', '{"version":-1,"dropped":1e3}', '{"detail":"quota exceeded"}',
               '{"detail":5}', '{"detail":"a","detail":"b"}', "x" * 300, "\u00e9" * 130, b"\xff\xfe" * 70, "", "null",
               '{"workspaces":{}}', '{"versions":3}']
    seeds = []
    for index, body in enumerate(bodies):
        if isinstance(body, str):
            body = body.encode("utf-8", "surrogateescape")
        for status in (0, 7, 9, 10, 12):
            if status == 0 or index % 3 == 0 or not body.startswith(b"{\"w"):
                seeds.append(bytes([status]) + body)
    return seeds


def query_seeds():
    """Query bodies under each Content-Type and endpoint (the first byte): the service tests'
    bodies and the shapes around a query."""
    bodies = [s for s in literals("tests/features/live/service_test.cpp") if s.startswith("{") and "prompt" in s]
    bodies += ['{"prompt":"hi"}', '{"prompt":"hi","model":null}', '{"prompt":"","model":" m "}', '{"prompt":5}',
               '{"model":"m"}', '{"prompt":"a","prompt":"b"}', '{"prompt":"a","model":7}', '{"prompt":"a","x":{"y":1,"y":2}}',
               '["prompt"]', '"prompt"', r'{"prompt":"\u0000\ud83d\ude00"}', '{"prompt":', '{}', '', ' {"prompt":"a"} ']
    return [bytes([kind]) + b.encode("utf-8", "surrogateescape") for b in bodies for kind in (0, 1, 2, 4, 8, 3)]


def request_seeds():
    """Whole connections to the live service (the first byte: the read size and whether the upload
    folder exists): requests of every route with lengths, chunks and none, pipelined ones, uploads
    with their description, and the broken framings of the service tests."""
    import base64
    bearer = "Authorization: Bearer " + "a" * 64 + "\r\n"

    def request(method, path, headers="", body=None, chunks=None, auth=True):
        text = f"{method} {path} HTTP/1.1\r\nHost: t\r\n" + (bearer if auth else "") + headers
        if chunks is not None:
            return text + "Transfer-Encoding: chunked\r\n\r\n" + chunks
        if body is not None:
            return text + f"Content-Length: {len(body.encode())}\r\n\r\n" + body
        return text + "\r\n"

    def meta(description):
        return "x-corvane-meta: " + base64.b64encode(description.encode()).decode() + "\r\n"

    json_type = "Content-Type: application/json\r\n"
    upload = meta('{"stem":"rec","ext":"wav"}')
    requests = [
        request("GET", "/live/health"),
        request("POST", "/live/query", json_type, '{"prompt":"hi"}'),
        request("POST", "/live/query", json_type, chunks="5\r\n{\"pro\r\nA;x=1\r\nmpt\":\"hi\"}\r\n0\r\n\r\n"),
        request("POST", "/live/control", json_type, '{"cmd":"ping"}'),
        request("POST", "/live/pair", json_type, '{"code":"x"}', auth=False),
        request("POST", "/live/upload", upload, "RIFFdata"),
        request("POST", "/live/upload", upload, chunks="3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: 1\r\n\r\n"),
        request("POST", "/live/upload", upload, chunks="0\r\n\r\n"),
        request("POST", "/live/upload", upload),
        request("POST", "/live/upload", meta('{"stem":"a..b"}'), "x"),
        request("POST", "/live/upload", "x-corvane-meta: not base64!\r\n", "x"),
        request("POST", "/live/upload", upload, "x", auth=False),
        request("POST", "/live/pair", json_type + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", auth=False),
        request("POST", "/live/pair", json_type + "Content-Length: 2x\r\n\r\n{}", auth=False),
        request("POST", "/live/pair", json_type, chunks="zz\r\n{}\r\n0\r\n\r\n", auth=False),
        request("POST", "/live/pair", json_type, chunks="10000000000000000\r\n{}\r\n0\r\n\r\n", auth=False),
        request("POST", "/live/pair", json_type, chunks="1\r\n{}\r\n0\r\n\r\n", auth=False),
        request("POST", "/live/pair", json_type, chunks="fffffff\r\n{}", auth=False),
        request("POST", "/live/pair", json_type, chunks="4000\r\n" + "x" * 16384 + "\r\n1\r\nx\r\n0\r\n\r\n", auth=False),
        request("POST", "/live/query", json_type + "Content-Length: 1048577\r\n\r\n"),
        request("POST", "/live/query", json_type, '{"prompt":'),
        request("PUT", "/live/upload", upload, "x"),
        request("GET", "/live/other", "", "x"),
        "POST /live/query HTTP/1.1\r\nHost: t\r\n" + bearer + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "POST /live/query HTTP/1.0\r\nHost: t\r\n" + bearer + json_type + "Content-Length: 2\r\n\r\n{}",
        request("POST", "/live/query", "Connection: close\r\n" + json_type, "{}"),
    ]
    pipelined = [requests[0] + requests[1] + requests[5] + requests[0],
                 requests[6] + requests[2] + requests[3],
                 requests[22] + requests[0], requests[9] + requests[0], requests[1] + requests[1][:40]]
    seeds = []
    for text in requests + pipelined:
        data = text.encode("utf-8", "surrogateescape")
        for choice in (0, 1, 4, 0x80 | 3):
            seeds.append(bytes([choice]) + data)
    return seeds


def phone_seeds():
    """The inbox folder's files: job files (the first byte: the patch's kind), the roster's shared
    list and device files (NUL-separated, "NOW" the current time), claims beside roster entries and
    a sidecar, and device-id files; from the phone tests and the forms the desktops write."""
    jobs = [s for s in literals("tests/features/phone/job_file_test.cpp", "tests/features/phone/watcher_test.cpp",
                                "tests/features/phone/processing_test.cpp") if s.lstrip().startswith(("{", "["))]
    jobs += ['{\n  "hub": "hub",\n  "kind": "corvane-job",\n  "op": "recording",\n  "sourceFile": "/i/.a.m4a",\n'
             '  "status": "pending",\n  "stem": "a",\n  "targetWorkspace": "/w",\n  "v": 1\n}',
             '{"hub":"hub","status":"pending","stem":"s","op":"terminal_input","sessionId":7,"text":"ls -la"}',
             '{"hub":"hub","status":"pending","stem":"t","op":"terminal_input","sessionId":8,"text":"rm"}',
             '{"hub":"hub","status":"pending","stem":"s","op":"terminal_input","sessionId":-7}',
             '{"hub":"hub","status":"pending","stem":"a/b"}', '{"hub":"hub","status":"pending","stem":"a..b","op":"terminal_input","sessionId":7}',
             '{"hub":"hub","status":"pending","stem":""}', '{"hub":"hub","status":"done","stem":"s"}',
             '{"hub":"other","status":"pending","stem":"s"}', '{"hub":"hub","hub":"hub","status":"pending","stem":"s"}',
             '{"hub":"hub","status":"pending","stem":"s","op":5,"requester":["x"]}', '{"hub":"hub"', "[]", "null", "",
             b'{"hub":"hub","status":"pending","stem":"\xff"}', "\ufeff{}"]
    job_inputs = [bytes([kind]) + (j if isinstance(j, bytes) else j.encode()) for j in jobs for kind in (0, 1)]

    entry = '{"designated":true,"id":"%s","lastSeen":%s,"name":"N","platform":"linux","sessions":[],' \
            '"vision":true,"whisper":false,"workspaces":[{"path":"/w"}]}'
    fresh_a, fresh_b, stale_c = entry % ("a", "NOW"), entry % ("Mac Book.local", "NOW"), entry % ("c", "1000")
    shared = '{"devices":[%s],"kind":"corvane-roster","v":1}'
    rosters = [shared % ",".join([fresh_a, stale_c]) + "\0" + fresh_a + "\0" + stale_c,
               shared % fresh_b + "\0" + (entry % ("Mac Book.local", "NOW")).replace('"N"', '"M"'),
               shared % "" + "\0" + fresh_a + "\0" + fresh_b + "\0" + '{"id":"x","lastSeen":"NOW"}',
               "{}" + "\0" + '{"id":"request","lastSeen":NOW}', "" + "\0" + '{"id":"","lastSeen":NOW}',
               shared % ",".join([fresh_a, fresh_a, "5", "null", '{"id":"d","lastSeen":-1}']) + "\0" + entry % ("a", "2"),
               '{"devices":{}}\0[]\0{"lastSeen":NOW}', shared % fresh_a + "\0" + "{\"id\":\"\u65e5\u672c\",\"lastSeen\":NOW}",
               '{"devices":[{"id":"a","lastSeen":18446744073709551615}]}']
    rosters += [s for s in literals("tests/features/phone/roster_test.cpp") if s.startswith("{")]

    other = '{"designated":%s,"id":"%s","lastSeen":NOWMS,"workspaces":[{"path":"/"}]}'
    claims = ['{"node":"desk","ts":NOW}', '{"node":"other","ts":NOW}', '{"node":"other","ts":5}', '{"node":5}',
              '{"node":"other","ts":18446744073709551615}', '{"node":"other","ts":-1}', "", "{", "[]",
              '{"node":"other","ts":NOW}\0' + other % ("true", "aaa") + '\0{"targetWorkspace":"/"}',
              '\0' + other % ("false", "zzz"), '\0' + other % ("true", "aaa") + '\0' + other % ("false", "zzz"),
              '\0' + other % ("true", "aaa") + '\0{"targetWorkspace":"/"}', '\0' + other % ("true", "desk"),
              '{"node":"other","ts":100}\0' + other % ("false", "b") + '\0{"targetWorkspace":""}']
    claim_inputs = [bytes([kind]) + c.encode() for c in claims for kind in (0, 1)]

    ids = ["desk-1", "  studio \n", "\n\n", "", "D\u00e9sk 1", "\u65e5\u672c", b"bad\xffname\n", "\u00a0x\u3000",
           "device-18c2f-1a2b", "request", "a/b", "x" * 300]
    return ({"phone_job_file": job_inputs, "phone_roster": rosters, "phone_claim": claim_inputs, "phone_device_id": ids})


def main():
    counts = {}
    bridge = [s for s in literals("tests/features/bridge/request_test.cpp", "tests/features/bridge/wire_test.cpp",
                                  "tests/features/bridge/dispatch_test.cpp") if s.lstrip().startswith(("{", "["))]
    counts["bridge_request"] = write("bridge_request", bridge)

    token = "0123456789abcdef0123456789abcdef"
    counts["token_line"] = write("token_line", [token, token + "\n", token + " readonly\n", token + "\treadonly",
                                               token + " other\n", "  " + token + "  \r\n", "+8080", " 65535\n",
                                               "65536", "\n\n" + token, "x" * 9000 + "\n" + token])

    rpc = [s for s in literals("tests/features/mcp/jsonrpc_test.cpp", "tests/features/mcp/server_test.cpp")
           if "jsonrpc" in s or s.lstrip().startswith(("{", "["))]
    rpc_inputs = [s + "\n" for s in rpc]
    rpc_inputs.append("".join(s + "\n" for s in rpc[:12]))
    rpc_inputs += ['{"jsonrpc":"2.0","id":1,"method":"fail"}\n', '{"jsonrpc":"2.0","id":2,"method":"throw"}\n',
                   '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}}\n',
                   '[{"jsonrpc":"2.0","id":1,"method":"x"}]\n', '{"jsonrpc":"2.0","id":1,"method":"x"}', "not json\n"]
    counts["jsonrpc_message"] = write("jsonrpc_message", rpc_inputs)

    counts["mcp_arguments"] = write("mcp_arguments", mcp_seeds())

    targets = [s for s in literals("tests/features/file_server/file_server_test.cpp") if s.startswith("/")]
    ranges = [s for s in literals("tests/platform/shell/byte_range_test.cpp") if "=" in s or s.startswith("bytes")]
    sizes = [(0).to_bytes(8, "little"), (1000 << 8).to_bytes(8, "little"), bytes([1]) + bytes(7)]
    file_inputs = targets + [size + r.encode() for size in sizes for r in ranges]
    file_inputs += ["/", "/index.html", "/sub/a%20b.txt", "/inside/a%20b.txt", "/outside", "/up/secret.txt",
                    "/../secret.txt", "/%2e%2e/secret.txt", "/sub/..%2f..%2fsecret.txt", "/index.html?x=1"]
    counts["file_server_request"] = write("file_server_request", file_inputs)

    urls = [s for s in literals("tests/core/file_url_test.cpp", "tests/core/text_test.cpp") if "%" in s or "://" in s]
    counts["file_url"] = write("file_url", urls)

    meta = [s for s in literals("tests/features/workspace/meta_test.cpp", "tests/features/workspace/commands_test.cpp",
                                "tests/features/recent_workspaces/recent_workspaces_test.cpp")
            if s.lstrip().startswith(("{", "["))]
    counts["workspace_meta"] = write("workspace_meta", meta)
    flags = [s for s in literals("tests/features/tools_diag/flags_test.cpp") if s.lstrip().startswith(("{", "[", "t"))]
    counts["tools_diag_flags"] = write("tools_diag_flags", flags + ["{\n  \"tools_diag_seen\": true\n}", "{}", "",
                                                                   '{"a":{"tools_diag_seen":true}}', "\ufeff{}"])
    output = [s for s in literals("tests/features/tools_diag/install_stream_test.cpp",
                                  "tests/features/tools_diag/whisper_model_test.cpp") if "\r" in s or "\n" in s]
    counts["install_log"] = write("install_log", ["\x00" + s for s in output] + ["\x07" + s for s in output])
    driver = [s for s in literals("tests/platform/shell/driver_line_test.cpp", "tests/platform/shell/headless_shell_test.cpp")
              if s.lstrip().startswith("{")]
    driver += ['{"id":1,"window":"main","cmd":"host_os","args":{}}\n{"id":2,"shell":"windows","args":{}}\n',
               '{"id":3,"shell":"open_urls","args":{"urls":["file:///tmp/a.pdf"]}}', "\n\n  \r\n"]
    counts["driver_line"] = write("driver_line", driver)

    calls = [s for s in literals("tests/platform/shell/command_message_test.cpp") if s.lstrip().startswith(("{", "["))]
    calls += ['{"cmd":"read_text_file","token":"0f1e2d3c","args":{"path":"/w/notes.md"}}',
              '{"cmd":"write_video_bookmarks","token":"t","args":{"videoPath":"/w/a.mp4","json":"[1]"}}',
              '{"cmd":"x","args":{"a":[[[[{"b":[[]]}]]]]}}', "null", '"cmd"']
    counts["command_message"] = write("command_message", calls)

    documents = [s for s in literals("tests/features/sidecars/sidecars_test.cpp")
                 if s.lstrip().startswith(("{", "[", '"')) or s.startswith("/")]
    counts["sidecars"] = write("sidecars", documents + ["", "[]", "{}", "null", "1e5", "[\"caf\u00e9\"]"])

    media = literals("tests/features/media_sidecars/media_sidecars_test.cpp")
    arrays = [s for s in media if s.lstrip().startswith("[")]
    cues = [s for s in media if "-->" in s]
    quotes = ['hello\n{"segments":[{"text":"Hello there","start_sec":1,"speaker":"A"},{"text":"say hello"}]}',
              'hello\n{"segments":[],"text":"hello"}', 'NEEDLE\n{"text":"' + "\u00e9" * 40 + 'needle' + "\u00e9" * 40 + '"}',
              'i\n{"text":"\u0130stanbul \u0130i"}', 'x\n{oops', 'a\n["a"]']
    counts["media_sidecars"] = write("media_sidecars", [b"\x00\x00" + a.encode() for a in arrays + ["[]", "[1,{}]", "{}"]]
                                     + [bytes([1, shift]) + c.encode() for c in cues for shift in (128, 143, 70)]
                                     + [bytes([2, limit]) + q.encode() for q in quotes for limit in (0, 5)]
                                     + [b"\x01\x80" + b"00:00:01,000 --> 00:00:02,000\n\xff\n", b"\x01\x81" + b"99:59.999"])

    merge = literals("tests/features/sidecar_merge/sidecar_merge_test.cpp")
    pairs = [(merge[i], merge[i + 1]) for i in range(len(merge) - 1)]
    counts["sidecar_merge"] = write("sidecar_merge", [bytes([kind]) + a.encode("utf-8", "surrogateescape") + b"\0" +
                                                      b.encode("utf-8", "surrogateescape")
                                                      for a, b in pairs
                                                      for kind in ((0, 1) if "threads" in a + b else (0,))]
                                    + [b"\x02only local", b"\x00a\nb\n", b"\x05left\0right", b"\x02left\0right"])
    tools = literals("tests/features/tools_manifest/records_test.cpp", "tests/features/tools_manifest/manifest_test.cpp")
    one_tool = '{"version":2,"tools":[{"id":"a","name":"A","kind":"cli"%s}]}'
    tools_inputs = [s for s in tools if s.lstrip().startswith(("{", "[", '"'))]
    tools_inputs += [one_tool % s for s in tools if s.startswith(',"')]
    tools_inputs += [one_tool % (',"description":{"ko":"설명","en":"Text \u2014 more"},"tier":"builtin","priority":30,'
                                 '"claims":{"export_formats":["mp4"],"code_languages":["mermaid"],'
                                 '"triggers":{"ko":["영상"],"en":["video"]}},"args":["--x"],"expose_to":[],'
                                 '"auto_start":true,"detect":{"any_of":[{"file_glob":"**/*.transcript.json"},'
                                 '{"package_json_dep":"remotion"},{"dotfile":"a.json"},{"dir_exists":".claude/skills"}]},'
                                 '"pair":{"left":"{file}","right":"{file_basename}.json"},'
                                 '"env":[{"key":"K","required":true,"help_url":"https://example.com/api-keys"}],'
                                 '"prompts":[{"label":"l","text":"t","title":null}]'),
                     '{"file_glob":"*.ts","dotfile":"x"}', '{"ko":null,"en":"E"}', '"plain"', '{"version":1}']
    counts["tools_manifest"] = write("tools_manifest", tools_inputs)
    manifests = [s for s in literals("tests/features/profiles/packages_test.cpp",
                                     "tests/features/profiles/commands_packages_test.cpp")
                 if s.lstrip().startswith(("{", "["))]
    manifests += ['{"schema":"corvane-profile/v1","id":"slides","name":"Slides","description":"Decks",'
                  '"category":"docs","version":"0.1.0","settings_schema":{"type":"object","properties":'
                  '{"fps":{"type":"integer","default":30,"enum":[24,30]},"title":{"type":"string"}}}}',
                  '{"id":null,"name":{"en":"x"},"settings_schema":[true,1.5e300,"s"]}', "null", "7", '"name"',
                  "\ufeff{}", '{"name":"\u0130stanbul"}', "\u0130stanbul\nistanbul\n\u039f\u0394\u039f\u03a3\n\u03bf\u03b4\u03bf\u03c3",
                  b"A\na\nB\n\n\xff"]
    # A first byte "_" makes the target read the text as a starter copy's manifest.
    counts["profile_json"] = write("profile_json", manifests + ["_" + m for m in manifests[:8] if isinstance(m, str)])
    skills = literals("tests/features/profiles/skill_md_loader_test.cpp", "tests/features/profiles/skills_inventory_test.cpp")
    skill_inputs = [s for s in skills if "---" in s or ":" in s]
    skill_inputs += ["---\n" + s + "---\nBody\n" for s in skills if s.endswith("\n") and not s.startswith("---")]
    skill_inputs += [open(os.path.join(folder, "SKILL.md"), encoding="utf-8").read()
                     for folder in sorted(glob.glob(os.path.join(REPO, "resources", "starter-skills", "*")))
                     if os.path.isfile(os.path.join(folder, "SKILL.md"))]
    counts["skill_md"] = write("skill_md", skill_inputs)
    addresses = [s for s in literals("tests/features/profiles/profile_install_test.cpp") if "github.com" in s or "://" in s]
    addresses += ["https://github.com/o/r \u00a0", "https://github.com/o /r", "https://github.com/o/r/tree/ x/y",
                  "http://github.com/o/r.git.git/tree//x", "https://github.com/\u00e9/\u00fc/tree/\u00f1"]
    counts["github_url"] = write("github_url", addresses)
    catalogs = [s for s in literals("tests/features/sample_catalog/catalog_test.cpp") if s.lstrip().startswith(("{", "["))]
    catalogs += ['{"entries":[{"id":"manim-eigenvalues","tags":["\u00e9",1.5,null,true]},{"id":"manim-eigenvalues"}]}',
                 '{"entries":[{"id":"slidev-workshop"},{"id":"slidev-demo-day","depths":"rich"}],"z":{"b":1,"a":2}}',
                 '{"entries":[]}', '{"entries":null}', '{"entries":[{"id":"d2-k8s-topology"}]', "\ufeff{}"]
    counts["catalog_overlay"] = write("catalog_overlay", catalogs)
    with open(os.path.join(REPO, "tests", "data", "csv_counts.json"), encoding="utf-8") as f:
        tables = [case["text"].encode() for case in json.load(f)]
    # The first byte: the separator (its remainder by 6: 0 ",", 3 ";", 1 tab) and where a read is cut.
    counts["csv_count"] = write("csv_count", [bytes([choice]) + t for t in tables for choice in (0, 3, 1, 6 * 5, 6 * 17 + 3)])
    members = [s for s in literals("tests/features/sample_catalog/template_install_test.cpp") if "/" in s]
    wanted = ["sample_workspaces/corp-deck/", "sample_workspaces/d2/rich/", "s/", "/sample_workspaces/corp-deck/"]
    pairs = [w + "\0" + m for w in wanted for m in members if "sample_workspaces" in m or w == "s/"]
    pairs += ["hf-corp-deck\0rich", "..\0lite", "hf-..\0../x", "hf-\0", "corp-deck", "\0 lite "]
    counts["template_member"] = write("template_member", pairs)
    counts["template_archive"] = write("template_archive", archive_seeds("t/", "t/s/"))
    counts["profile_tarball"] = write("profile_tarball", archive_seeds("o-r-abc123/", "o-r-abc123/seed/")
                                      + [tarball([("o-r-abc123/profile.json", "file", '{"schema": "corvane-profile/v1", "id": "demo"}')])])
    ssh_tests = [s for s in literals("tests/features/remote/ssh_config_test.cpp")
                 if "\n" in s or s.lower().startswith(("host", "user", "port", "identityfile", "match"))]
    ssh_real = []
    for name in sorted(glob.glob(os.path.join(REPO, "tests", "data", "ssh_config", "*"))):
        with open(name, "rb") as f:
            ssh_real.append(f.read())
    # The same files with CRLF and CR-only line ends, cut short, and with bytes that are no text.
    ssh_real += [b.replace(b"\n", b"\r\n") for b in ssh_real] + [b.replace(b"\n", b"\r") for b in ssh_real]
    ssh_real += [b[:len(b) // 2] for b in ssh_real] + [b"\xff" + b for b in ssh_real[:1]] + [b"Host a\0b\n User \0\n"]
    counts["ssh_config"] = write("ssh_config", ssh_tests + ssh_real + ["Host " + "*" * 3000 + "\n", "Host=box\nPort==22\n"])
    counts["known_hosts"] = write("known_hosts", known_hosts_seeds())
    configs = [s for s in literals("tests/features/remote/ssh_config_edit_test.cpp") if re.search(r"(?i)host|match|port", s)]
    configs += ["Host a\r\n  User x\r\n", "Host a\rUser b\rHost c\r", "Host a\x00b\n  HostName h\x00\n",
                "Host \"my box\" x\n  IdentityFile \"~/a b\"\n", "Host a\n  Port +0065535\n  RequestTTY force\n",
                "Host\u00a0a\n\u3000Host b\n  User\u2003c\n", "Host web\n  HostName h # c\n  Host=x\n\n\n",
                "".join(f"Host h{i}\n  Port {i}\n" for i in range(200))]
    counts["ssh_config_edit"] = write("ssh_config_edit", configs)
    protocol = literals("tests/features/remote/agent_protocol_test.cpp")
    requests = [s for s in protocol if '"op"' in s]
    requests += [s.replace("\n", "\r\n") for s in requests[:4]] + ['{"op":"hello"}' + " " * 3, '["readDir","."]',
                 '{"op":"write","path":"f","data":"' + "QUJD" * 500 + '"}', '{"op":"readDir","path":"\\u00e9\\ud83d\\ude00"}']
    counts["agent_request"] = write("agent_request", requests)
    responses = [s for s in protocol if '"kind"' in s]
    responses += ['{"kind":"entries","entries":[' + ",".join(f'{{"name":"n{i}","kind":"file","size":{i},"mtime":-{i}}}'
                                                             for i in range(40)) + "]}",
                  '{"kind":"attrs","attrs":{"kind":"symlink","size":18446744073709551615,"mtime":-9223372036854775808,'
                  '"readonly":true}}', '{"kind":"err","message":"\\u0000\\u001f\\"\\\\"}']
    counts["agent_response"] = write("agent_response", responses)
    # RemoteCommand, NUL, command line; no NUL is a host without RemoteCommand.
    remotes = ["", "   \t ", "bash", "docker exec -it box bash", "docker exec -ti box sh", "wsl -d Ubuntu", "wsl --cd /srv",
               "sudo -u bob -t", "bash bash", "-t -bash", "  ssh\t -t   jump  zsh ", "fish -l", "wsl",
               "x\u00a0y\u3000z", "nix-shell -p git --run"]
    commands = ["./corvane-agent", "uname -m", "uname -s", "chmod +x ./corvane-agent", "dd of=./corvane-agent bs=32768", ""]
    wraps = [r + "\0" + c for r in remotes for c in commands[:2]] + commands
    wraps += ["bash: ./corvane-agent: No such file or directory", "io error: agent closed the connection",
              "SH: 1: ./CORVANE-AGENT: NOT FOUND", "authentication failed", "\u0130 Permission Denied"]
    counts["wrap_remote"] = write("wrap_remote", wraps)
    counts["sidecar_snapshot"] = write("sidecar_snapshot", snapshot_seeds())
    counts["recovery_phrase"] = write("recovery_phrase", phrase_seeds())
    for name, inputs in live_seeds().items():
        counts[name] = write(name, inputs)
    counts["sealed_blob"] = write("sealed_blob", sealed_seeds())
    counts["relay_answer"] = write("relay_answer", relay_seeds())
    counts["live_query_body"] = write("live_query_body", query_seeds())
    counts["live_request_body"] = write("live_request_body", request_seeds())
    for name, inputs in phone_seeds().items():
        counts[name] = write(name, inputs)
    print(json.dumps(counts))


if __name__ == "__main__":
    main()
