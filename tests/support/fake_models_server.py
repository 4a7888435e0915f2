#!/usr/bin/env python3
"""A loopback stand-in for the sherpa-onnx model releases, for tests of the diarization script.

    fake_models_server.py FOLDER [--make-assets]
                                     prints its base address, then serves until stdin closes;
                                     --make-assets first writes the two stand-in assets there

or, from a test, `ModelsServer(folder)` with `.base`, `.requests` and `.close()`.

GET {base}/{release}/{asset} answers the file FOLDER/{asset} (the release folder is recorded but
not used), 404 for anything else. `cut[asset] = n` announces the whole length but sends only n
bytes and closes, as a dropped connection does. Every request is recorded as (method, path).
"""
import http.server
import io
import os
import sys
import tarfile
import threading

SEGMENTATION = "sherpa-onnx-pyannote-segmentation-3-0"
EMBEDDING = "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx"


def make_assets(folder):
    """The release assets the script fetches, as small stand-ins: the segmentation archive
    (a bz2 tar of the model folder) and the embedding model file."""
    os.makedirs(folder, exist_ok=True)
    with tarfile.open(os.path.join(folder, SEGMENTATION + ".tar.bz2"), "w:bz2") as tar:
        folder_info = tarfile.TarInfo(SEGMENTATION)
        folder_info.type, folder_info.mode = tarfile.DIRTYPE, 0o755
        tar.addfile(folder_info)
        data = b"segmentation stand-in"
        info = tarfile.TarInfo(SEGMENTATION + "/model.onnx")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    with open(os.path.join(folder, EMBEDDING), "wb") as f:
        f.write(b"embedding stand-in")


class ModelsServer:
    def __init__(self, folder):
        self.folder = folder
        self.requests = []
        self.cut = {}
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append(("GET", self.path))
                asset = self.path.rsplit("/", 1)[-1]
                path = os.path.join(server.folder, asset)
                if not asset or not os.path.isfile(path):
                    self.send_error(404)
                    return
                with open(path, "rb") as f:
                    data = f.read()
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if asset in server.cut:
                    self.wfile.write(data[: server.cut[asset]])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                self.wfile.write(data)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def main():
    if "--make-assets" in sys.argv[2:]:
        make_assets(sys.argv[1])
    server = ModelsServer(sys.argv[1])
    print(server.base, flush=True)
    sys.stdin.read()
    server.close()


if __name__ == "__main__":
    main()
