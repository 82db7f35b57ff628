#!/usr/bin/env python3
"""Draws dashboard/favicon.ico: the squared spiral of the mark in gold with its
pale centre dot, as 32-bit PNG images of 16 to 256 pixels in one ICO file.
Standard library only; rerun after changing the mark."""
import struct
import sys
import zlib

POINTS = [(760, 760), (264, 760), (264, 264), (760, 264), (760, 560), (464, 560),
          (464, 464), (560, 464), (560, 512), (512, 512)]
HALF_STROKE = 32.0
DOT_RADIUS = 40.0
GOLD = (0xD4, 0xA8, 0x43)
PALE = (0xF0, 0xD6, 0x8A)
VIEW_MIN, VIEW_SIZE = 200.0, 624.0  # the part of the 1024 canvas the icon shows


def seg_dist2(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / float(dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    qx, qy = ax + t * dx - px, ay + t * dy - py
    return qx * qx + qy * qy


def sample(x, y):
    """Colour and coverage of one point of the canvas."""
    if (x - 512) ** 2 + (y - 512) ** 2 <= DOT_RADIUS ** 2:
        return PALE
    hs2 = HALF_STROKE ** 2
    for (ax, ay), (bx, by) in zip(POINTS, POINTS[1:]):
        if seg_dist2(x, y, ax, ay, bx, by) <= hs2:
            return GOLD
    return None


def render(size):
    sub = 4 if size <= 64 else 2
    rows = []
    for j in range(size):
        row = bytearray([0])
        for i in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sj in range(sub):
                for si in range(sub):
                    x = VIEW_MIN + (i + (si + 0.5) / sub) * VIEW_SIZE / size
                    y = VIEW_MIN + (j + (sj + 0.5) / sub) * VIEW_SIZE / size
                    c = sample(x, y)
                    if c:
                        hits += 1
                        acc = [a + b for a, b in zip(acc, c)]
            if hits:
                row += bytes([acc[0] // hits, acc[1] // hits, acc[2] // hits, round(255 * hits / (sub * sub))])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main(out):
    sizes = [16, 32, 48, 64, 128, 256]
    images = [render(s) for s in sizes]
    header = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    entries = b""
    for s, img in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    with open(out, "wb") as f:
        f.write(header + entries + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "dashboard/favicon.ico")
