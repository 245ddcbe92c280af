#!/usr/bin/env python3
"""Draws the application icon (a violet tile with a white Z) and writes the five icon files:
icons/32x32.png, icons/128x128.png, icons/128x128@2x.png, icons/icon.icns, icons/icon.ico.
Standard library only; run from the repository root: scripts/make-icons.py
"""
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "icons")
FROM = (0x7C, 0x3A, 0xED)  # gradient at the top-left corner
TO = (0x4F, 0x46, 0xE5)  # ... and at the bottom-right
RADIUS = 0.22  # corner radius, as a share of the side
SUB = 4  # samples per pixel along each axis

# The Z, in unit coordinates of the tile: two bars and the diagonal between them.
TOP = (0.27, 0.26, 0.73, 0.37)
BOTTOM = (0.27, 0.63, 0.73, 0.74)
DIAGONAL = [(0.585, 0.37), (0.73, 0.37), (0.415, 0.63), (0.27, 0.63)]


def in_tile(x, y):
    r = RADIUS
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_rect(x, y, rect):
    return rect[0] <= x <= rect[2] and rect[1] <= y <= rect[3]


def in_convex(x, y, pts):
    sign = 0
    for i in range(len(pts)):
        (ax, ay), (bx, by) = pts[i], pts[(i + 1) % len(pts)]
        cross = (bx - ax) * (y - ay) - (by - ay) * (x - ax)
        if cross != 0:
            s = 1 if cross > 0 else -1
            if sign and s != sign:
                return False
            sign = s
    return True


def in_z(x, y):
    return in_rect(x, y, TOP) or in_rect(x, y, BOTTOM) or in_convex(x, y, DIAGONAL)


def render(size):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            tile = z = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    x = (px + (sx + 0.5) / SUB) / size
                    y = (py + (sy + 0.5) / SUB) / size
                    if in_tile(x, y):
                        tile += 1
                        if in_z(x, y):
                            z += 1
            n = SUB * SUB
            t = ((px + 0.5) / size + (py + 0.5) / size) / 2  # 135°: along the main diagonal
            base = [FROM[i] + (TO[i] - FROM[i]) * t for i in range(3)]
            share = z / tile if tile else 0
            rgb = [round(base[i] * (1 - share) + 255 * share) for i in range(3)]
            row += bytes(rgb + [round(255 * tile / n)])
        rows.append(bytes(row))
    return rows


def png(size):
    raw = b"".join(b"\x00" + r for r in render(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def icns(images):
    # PNG-bearing entries: icp5 32×32, ic07 128×128, ic08 256×256.
    kinds = {32: b"icp5", 128: b"ic07", 256: b"ic08"}
    body = b"".join(kinds[s] + struct.pack(">I", len(d) + 8) + d for s, d in sorted(images.items()))
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(images):
    sizes = sorted(images)
    head = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    entries, data = b"", b""
    for s in sizes:
        d = images[s]
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(d), offset + len(data))
        data += d
    return head + entries + data


def main():
    os.makedirs(OUT, exist_ok=True)
    images = {s: png(s) for s in (16, 32, 48, 128, 256)}
    files = {
        "32x32.png": images[32],
        "128x128.png": images[128],
        "128x128@2x.png": images[256],
        "icon.icns": icns({s: images[s] for s in (32, 128, 256)}),
        "icon.ico": ico({s: images[s] for s in (16, 32, 48, 256)}),
    }
    for name, data in files.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


main()
