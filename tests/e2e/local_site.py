"""A local web site for the browser tests: files written into a folder and served over HTTP on
127.0.0.1 for the length of one test."""

import http.server
import os
import threading


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve_site(test, folder, files):
    """Writes `files` ({name: text or bytes}) into `folder`, serves the folder until `test` ends and
    answers the site's address ("http://127.0.0.1:PORT", without a trailing slash)."""
    os.makedirs(folder, exist_ok=True)
    for name, content in files.items():
        mode, encoding = ("wb", None) if isinstance(content, bytes) else ("w", "utf-8")
        with open(os.path.join(folder, name), mode, encoding=encoding) as f:
            f.write(content)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             lambda *a, **k: QuietHandler(*a, directory=folder, **k))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    test.addCleanup(server.server_close)
    test.addCleanup(server.shutdown)
    return f"http://127.0.0.1:{server.server_address[1]}"
