"""Multipart form bodies as the loopback fakes record them: each part's name, file name,
content type, size, bytes (base64) and, when it is UTF-8, its text."""

import base64
import re


def multipart(content_type, body):
    found = re.search(r'boundary="?([^";]+)"?', content_type or "")
    if not found:
        return []
    delimiter = b"--" + found.group(1).encode()
    parts = []
    for piece in body.split(delimiter)[1:]:
        if piece.startswith(b"--"):
            break
        if piece.startswith(b"\r\n"):
            piece = piece[2:]
        head, _, data = piece.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        headers = {}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        disposition = headers.get("content-disposition", "")
        name = re.search(r'\bname="([^"]*)"', disposition)
        filename = re.search(r'\bfilename="([^"]*)"', disposition)
        part = {"name": name.group(1) if name else None,
                "filename": filename.group(1) if filename else None,
                "content_type": headers.get("content-type"),
                "size": len(data),
                "b64": base64.b64encode(data).decode()}
        try:
            part["text"] = data.decode("utf-8")
        except UnicodeDecodeError:
            pass
        parts.append(part)
    return parts
