#!/usr/bin/env python3
"""Writes PNG fixtures byte by byte with zlib and struct only, so the images the tests decode do
not come from the encoder under test.

    make_png.py OUTDIR        writes the fixture set below into OUTDIR

Every picture is W x H = 9 x 7 (odd, so each interlace pass has a different shape). Sample
values come from the formulas in `sample`; the C++ tests compute the same formulas.
"""

import os
import struct
import sys
import zlib

W, H = 9, 7
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def sample(x, y, channel, depth):
    """The value of one sample; the formulas are mirrored in png_diff_test.cpp."""
    top = (1 << depth) - 1
    value = [(x * 29 + y * 17) % 256, (x * 7 + y * 41 + 3) % 256, (x * y * 13 + 5) % 256, (250 - x * 11 - y * 3) % 256][channel]
    if depth == 8:
        return value
    if depth == 16:
        return value * 257
    return value * top // 255


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def pack_row(values, depth):
    if depth == 8:
        return bytes(values)
    if depth == 16:
        return b"".join(struct.pack(">H", v) for v in values)
    out, acc, bits = bytearray(), 0, 0
    for v in values:
        acc = (acc << depth) | v
        bits += depth
        if bits == 8:
            out.append(acc)
            acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


def raw_rows(color_type, depth, xs, ys):
    channels = CHANNELS[color_type]
    rows = b""
    for y in ys:
        values = []
        for x in xs:
            if color_type == 3:
                values.append((x + y) % 4)  # palette index
            else:
                values.extend(sample(x, y, c, depth) for c in range(channels))
        rows += b"\x00" + pack_row(values, depth)
    return rows


def png(color_type, depth, interlace=False, extra=b"", width=W, height=H, idat=None):
    header = struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 1 if interlace else 0)
    if idat is None:
        if interlace:
            data = b""
            for x0, y0, dx, dy in ADAM7:
                xs, ys = range(x0, width, dx), range(y0, height, dy)
                if len(xs) and len(ys):
                    data += raw_rows(color_type, depth, xs, ys)
        else:
            data = raw_rows(color_type, depth, range(width), range(height))
        idat = zlib.compress(data)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + extra + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def fixtures():
    palette = chunk(b"PLTE", bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255]))
    out = {
        "gray8.png": png(0, 8),
        "gray_alpha8.png": png(4, 8),
        "rgb8.png": png(2, 8),
        "rgba8.png": png(6, 8),
        "rgba8_adam7.png": png(6, 8, interlace=True),
        "rgb8_adam7.png": png(2, 8, interlace=True),
        # A transparency chunk marking the colour of pixel (0, 0) transparent: not applied.
        "rgb8_trns.png": png(2, 8, extra=chunk(b"tRNS", struct.pack(">HHH", sample(0, 0, 0, 8), sample(0, 0, 1, 8),
                                                                       sample(0, 0, 2, 8)))),
        "gray8_trns.png": png(0, 8, extra=chunk(b"tRNS", struct.pack(">H", sample(0, 0, 0, 8)))),
        "indexed8.png": png(3, 8, extra=palette),
        "indexed2.png": png(3, 2, extra=palette),
        "gray1.png": png(0, 1),
        "gray2.png": png(0, 2),
        "gray4.png": png(0, 4),
        "gray16.png": png(0, 16),
        "gray_alpha16.png": png(4, 16),
        "rgb16.png": png(2, 16),
        "rgba16.png": png(6, 16),
        # 60000 x 60000 RGBA: 14 GB decoded, in a file of a few dozen bytes.
        "oversized.png": png(6, 8, width=60000, height=60000, idat=zlib.compress(b"\x00" * 16)),
        # A good header, then image data that ends long before the picture does.
        "truncated_data.png": png(6, 8, idat=zlib.compress(b"\x00" * 10)),
    }
    return out


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    for name, data in fixtures().items():
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
